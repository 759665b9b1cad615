// Escaping of text put into XML and HTML documents.
#include "util/xml_escape.h"

namespace util {
namespace {

// What each of the five markup characters becomes.
struct Entities {
  std::string_view amp, lt, gt, apos, quot;
};

std::string escape(std::string_view s, const Entities& e) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += e.amp; break;
      case '<': out += e.lt; break;
      case '>': out += e.gt; break;
      case '\'': out += e.apos; break;
      case '"': out += e.quot; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string xmlEscape(std::string_view s) { return escape(s, {"&amp;", "&lt;", "&gt;", "&apos;", "&quot;"}); }

std::string htmlEscape(std::string_view s) { return escape(s, {"&amp;", "&lt;", "&gt;", "&#39;", "&#34;"}); }

}  // namespace util
