// The result post's proxy from the environment.
#include "tasks/proxy_env.h"

namespace tasks {

namespace {

// A variable set to the empty string counts as unset, so HTTPS_PROXY="" falls back to https_proxy.
std::string firstSet(const GetEnv& getenv, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

}  // namespace

// The scheme is compared exactly, so any other scheme leaves proxy empty. noProxy is read whatever
// the scheme is.
ProxyChoice proxyFromEnvironment(std::string_view scheme, const GetEnv& getenv) {
  ProxyChoice p;
  if (scheme == "https") {
    p.proxy = firstSet(getenv, "HTTPS_PROXY", "https_proxy");
  } else if (scheme == "http") {
    p.proxy = firstSet(getenv, "HTTP_PROXY", "http_proxy");
  }
  p.noProxy = firstSet(getenv, "NO_PROXY", "no_proxy");
  return p;
}

}  // namespace tasks
