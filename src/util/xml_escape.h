// Escaping of text put into XML documents handed to libvirt.
//
//   util::XmlEscape("a<b & 'c'") == "a&lt;b &amp; &apos;c&apos;"
// Text without &, <, >, ' or " comes back unchanged.
#pragma once

#include <string>
#include <string_view>

namespace util {

std::string XmlEscape(std::string_view s);

}  // namespace util
