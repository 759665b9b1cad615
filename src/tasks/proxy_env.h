// Which proxy the result post goes through, from the usual environment
// variables.
//
//   tasks::ProxyChoice p = tasks::proxyFromEnvironment("https", std::getenv);
//   // p.proxy: HTTPS_PROXY, else https_proxy, else ""; p.noProxy: NO_PROXY, else no_proxy
//
// HTTP_PROXY / http_proxy for http URLs, HTTPS_PROXY / https_proxy for https
// ones, the upper-case name first; NO_PROXY / no_proxy lists the hosts that
// are reached directly ("*": all). ALL_PROXY is not used. libcurl's own
// reading of the environment is replaced by this choice: it would ignore
// upper-case HTTP_PROXY and take ALL_PROXY.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tasks {

struct ProxyChoice {
  std::string proxy;    // "" for a direct connection
  std::string noProxy;  // hosts reached directly, comma-separated
};

using GetEnv = std::function<const char*(const char*)>;

ProxyChoice proxyFromEnvironment(std::string_view scheme, const GetEnv& getenv);

}  // namespace tasks
