// Internal: the URI that Open really dials, after the test-only redirection.
//
// Production code never redirects: resolveURI() then returns its argument
// unchanged after one atomic load. Tests set redirections with
// virt::testing::RedirectURI (declared in hypervisor.h).
#pragma once

#include <string>
#include <string_view>

namespace virt::detail {

// The target registered for `uri` by the newest RedirectURI call, else `uri`.
std::string resolveURI(std::string_view uri);

}  // namespace virt::detail
