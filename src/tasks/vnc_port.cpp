// The VNC port out of a domain description.
#include "tasks/vnc_port.h"

#include <charconv>
#include <optional>
#include <string>

#include <pugixml.hpp>

namespace tasks {

namespace {

std::optional<int64_t> parseDecimal(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

int64_t vncPortFromXML(std::string_view xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return 0;
  const pugi::xml_node root = doc.document_element();
  int64_t port = 0;
  // Every <graphics> with a port is read; a later one wins, a bad one spoils all.
  for (pugi::xml_node devices : root.children("devices")) {
    for (pugi::xml_node graphics : devices.children("graphics")) {
      const pugi::xml_attribute attr = graphics.attribute("port");
      if (!attr) continue;
      std::optional<int64_t> v = parseDecimal(attr.value());
      if (!v) return 0;
      port = *v;
    }
  }
  return port;
}

}  // namespace tasks
