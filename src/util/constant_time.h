// Comparing a presented secret with the real one without telling, through
// the time taken, how much of it was right.
//
//   if (!util::constantTimeEquals(presentedToken, token)) refuse();
//
// The time depends on the presented text's length alone: every presented
// byte is compared, whether or not an earlier one differed, and the secret's
// length is folded into the answer instead of ending the loop early.
#pragma once

#include <string_view>

namespace util {

bool constantTimeEquals(std::string_view presented, std::string_view secret);

}  // namespace util
