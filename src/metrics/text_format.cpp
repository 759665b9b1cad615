// The Prometheus text exposition format: names, escapes, numbers, lines.
#include "metrics/text_format.h"

#include <charconv>
#include <cmath>

namespace metrics {
namespace {

// Letters and underscore are the characters both kinds of name may start with; validMetricName
// also admits ':' itself.
bool nameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9'); }

// Help text: backslash and line feed escaped. Label values: the double quote
// as well.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  // The text is copied character by character, and only backslash, line feed and (in label values)
  // the double quote are replaced.
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      // Help text keeps its quotes: with quote false the case falls through to default. In a label
      // value, say "hi" becomes say \"hi\".
      case '"':
        if (quote) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
}

}  // namespace

bool validMetricName(std::string_view name) {
  // A leading digit is refused ("1x"), while ":x" and "x:y" pass both checks.
  if (name.empty() || !(nameStart(name[0]) || name[0] == ':')) return false;
  for (char c : name) {
    if (!nameChar(c) && c != ':') return false;
  }
  return true;
}

bool validLabelName(std::string_view name) {
  // "__x" is refused although every character is allowed; "_x" passes.
  if (name.empty() || !nameStart(name[0]) || name.starts_with("__")) return false;
  for (char c : name) {
    if (!nameChar(c)) return false;
  }
  return true;
}

void appendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[32];
  // Shortest text that reads back as the same double: 2, 0.25, 1e+21.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  // If to_chars fails, the range shrinks to [buf, buf) and nothing is appended.
  out.append(buf, ec == std::errc() ? end : buf);
}

void appendNumber(std::string& out, uint64_t v) {
  // 24 bytes hold the 20 digits of the largest uint64_t.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, ec == std::errc() ? end : buf);
}

void TextWriter::header(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void TextWriter::appendLabel(bool& first, std::string_view name, std::string_view value) {
  // The first label opens the brace and later ones are comma-separated; clearing first tells the
  // caller to close with '}'.
  out_ += first ? '{' : ',';
  first = false;
  out_ += name;
  out_ += "=\"";
  appendEscaped(out_, value, true);
  out_ += '"';
}

void TextWriter::beginSample(std::string_view name, std::span<const std::string> names,
                             std::span<const std::string> values, Label extra) {
  out_ += name;
  bool first = true;
  // Pairs only up to the shorter of names and values, so an unmatched name or value is dropped.
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) appendLabel(first, names[i], values[i]);
  if (!extra.first.empty()) appendLabel(first, extra.first, extra.second);
  // A sample with no labels gets no braces: "up 1", not "up{} 1".
  if (!first) out_ += '}';
  out_ += ' ';
}

void TextWriter::sample(std::string_view name, std::span<const std::string> names,
                        std::span<const std::string> values, Label extra, double value) {
  beginSample(name, names, values, extra);
  appendNumber(out_, value);
  out_ += '\n';
}

void TextWriter::sample(std::string_view name, std::span<const std::string> names,
                        std::span<const std::string> values, Label extra, uint64_t value) {
  beginSample(name, names, values, extra);
  appendNumber(out_, value);
  out_ += '\n';
}

void TextWriter::sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  out_ += name;
  bool first = true;
  // Unlike extra in beginSample, a label with an empty name is still written here.
  for (const auto& [n, v] : labels) appendLabel(first, n, v);
  if (!first) out_ += '}';
  out_ += ' ';
  appendNumber(out_, value);
  out_ += '\n';
}

}  // namespace metrics
