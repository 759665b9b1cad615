// Escaping of text put into XML documents handed to libvirt, and into the
// HTML body of a redirect.
//
//   util::xmlEscape("a<b & 'c'") == "a&lt;b &amp; &apos;c&apos;"
//   util::htmlEscape("/x?a='1'&b") == "/x?a=&#39;1&#39;&amp;b"
// Text without &, <, >, ' or " comes back unchanged.
#pragma once

#include <string>
#include <string_view>

namespace util {

// & < > ' " as &amp; &lt; &gt; &apos; &quot;.
std::string xmlEscape(std::string_view s);

// & < > ' " as &amp; &lt; &gt; &#39; &#34; (the entities Go's HTML escaping
// writes, which clients of the redirect bodies have seen so far).
std::string htmlEscape(std::string_view s);

}  // namespace util
