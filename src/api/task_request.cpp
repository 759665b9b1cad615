// Strict decoding of the POST /task body into TaskRequest.
#include "api/task_request.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "util/json_text.h"
#include "util/utf8.h"

namespace api {
namespace {

// Nesting deeper than this is refused, as the panel's JSON writer would.
constexpr size_t kMaxDepth = 10000;

constexpr char kFields[4][8] = {"task_id", "type", "vm_id", "payload"};
enum Field { kTaskID, kType, kVMID, kPayload, kNone };

void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Which field a key names: exact spelling first, then case-insensitively.
// Besides ASCII letters, case folding maps the long s (U+017F) to S, the
// Kelvin sign (U+212A) to K and both Turkish i's (U+0130, U+0131) to I.
Field fieldOf(std::string_view key) {
  for (int f = 0; f < 4; ++f) {
    if (key == kFields[f]) return static_cast<Field>(f);
  }
  std::string folded;
  for (size_t i = 0; i < key.size();) {
    char32_t r = 0;
    size_t n = util::decodeUTF8(key, i, r);
    if (n == 0) return kNone;  // U+FFFD: no field name holds it
    i += n;
    if (r >= 'a' && r <= 'z') r -= 'a' - 'A';
    if (r == 0x17F) r = 'S';
    if (r == 0x212A) r = 'K';
    if (r == 0x130 || r == 0x131) r = 'I';
    if (r >= 0x80) return kNone;
    folded += static_cast<char>(r);
  }
  for (int f = 0; f < 4; ++f) {
    std::string_view name = kFields[f];
    if (folded.size() != name.size()) continue;
    bool eq = true;
    for (size_t i = 0; i < name.size() && eq; ++i) {
      char c = name[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      eq = folded[i] == c;
    }
    if (eq) return static_cast<Field>(f);
  }
  return kNone;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Decodes the first value of the body. False on a syntax error or a value
  // of the wrong kind for its field.
  bool request(TaskRequest& req) {
    ws();
    if (eof()) return false;
    if (s_[pos_] == 'n') return literal("null");
    if (s_[pos_] != '{') return false;  // array, text, number, boolean or junk
    ++pos_;
    bool kindError = false;
    ws();
    if (!eof() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      std::string key;
      if (!keyAndColon(key)) return false;
      if (!field(fieldOf(key), req, kindError)) return false;
      ws();
      if (eof()) return false;
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return !kindError;
      }
      return false;
    }
  }

 private:
  bool eof() const { return pos_ >= s_.size(); }

  void ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // One field's value. A value of the wrong kind sets kindError and is
  // skipped; the syntax is still checked to the end of the value.
  bool field(Field f, TaskRequest& req, bool& kindError) {
    ws();
    if (eof()) return false;
    const char c = s_[pos_];
    if (f == kNone) return value(nullptr, 1);
    if (c == 'n') {
      // null leaves a text or number as it is and empties the payload.
      if (!literal("null")) return false;
      if (f == kPayload) req.Payload = tasks::Payload::object();
      return true;
    }
    switch (f) {
      case kTaskID:
      case kType:
        if (c == '"') return string(f == kTaskID ? req.TaskID : req.Type);
        break;
      case kVMID:
        if (c == '-' || (c >= '0' && c <= '9')) {
          std::string_view tok;
          if (!number(tok)) return false;
          std::optional<uint64_t> v = parseUint64(tok);
          if (v) {
            req.VMID = *v;
          } else {
            kindError = true;
          }
          return true;
        }
        break;
      case kPayload:
        if (c == '{') {
          nlohmann::json obj;
          if (!value(&obj, 1)) return false;
          if (!req.Payload.is_object()) req.Payload = tasks::Payload::object();
          for (auto& [k, v] : obj.items()) req.Payload[k] = std::move(v);
          return true;
        }
        break;
      case kNone:
        break;
    }
    kindError = true;
    return value(nullptr, 1);
  }

  static std::optional<uint64_t> parseUint64(std::string_view tok) {
    uint64_t v = 0;
    for (char c : tok) {
      if (c < '0' || c > '9') return std::nullopt;
      const uint64_t d = static_cast<uint64_t>(c - '0');
      if (v > (UINT64_MAX - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
    return v;
  }

  // "key" then ':' (white space around allowed).
  bool keyAndColon(std::string& key) {
    ws();
    if (eof() || s_[pos_] != '"' || !string(key)) return false;
    ws();
    if (eof() || s_[pos_] != ':') return false;
    ++pos_;
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u" at s_[at]; -1 when there are none.
  int32_t u4(size_t at) const {
    if (at + 6 > s_.size() || s_[at] != '\\' || s_[at + 1] != 'u') return -1;
    int32_t v = 0;
    for (size_t k = at + 2; k < at + 6; ++k) {
      const int h = hex(s_[k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // A string literal at s_[pos_] == '"'.
  bool string(std::string& out) {
    out.clear();
    ++pos_;
    for (;;) {
      // Copy the plain run in one go.
      const size_t start = pos_;
      while (pos_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(s_.data() + start, pos_ - start);
      if (eof()) return false;
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        char32_t r = 0;
        const size_t n = util::decodeUTF8(s_, pos_, r);
        if (n == 0) {
          out += "\xEF\xBF\xBD";
          ++pos_;
        } else {
          out.append(s_.data() + pos_, n);
          pos_ += n;
        }
        continue;
      }
      // A backslash escape.
      if (pos_ + 1 >= s_.size()) return false;
      const char e = s_[pos_ + 1];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          int32_t r = u4(pos_);
          if (r < 0) return false;
          pos_ += 6;
          if (r >= 0xD800 && r <= 0xDFFF) {
            const int32_t r2 = u4(pos_);
            if (r <= 0xDBFF && r2 >= 0xDC00 && r2 <= 0xDFFF) {
              pos_ += 6;
              appendUTF8(out, 0x10000 + ((static_cast<char32_t>(r) - 0xD800) << 10) +
                                  (static_cast<char32_t>(r2) - 0xDC00));
              continue;
            }
            r = 0xFFFD;  // a lone surrogate; the next escape is read on its own
          }
          appendUTF8(out, static_cast<char32_t>(r));
          continue;
        }
        default:
          return false;
      }
      pos_ += 2;
    }
  }

  // A number literal: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number(std::string_view& tok) {
    const size_t start = pos_;
    auto digits = [&] {
      const size_t d = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ > d;
    };
    if (!eof() && s_[pos_] == '-') ++pos_;
    if (eof()) return false;
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (!eof() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (!eof() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!eof() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    tok = s_.substr(start, pos_ - start);
    return true;
  }

  // One scalar value into *out (when out is not null). A number too large
  // for a double fails.
  bool scalar(nlohmann::json* out) {
    const char c = s_[pos_];
    switch (c) {
      case '"': {
        std::string text;
        if (!string(text)) return false;
        if (out) *out = std::move(text);
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        if (out) *out = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        if (out) *out = false;
        return true;
      case 'n':
        if (!literal("null")) return false;
        if (out) *out = nullptr;
        return true;
      default: {
        std::string_view tok;
        if (!number(tok)) return false;
        const std::string text(tok);
        const double d = std::strtod(text.c_str(), nullptr);
        if (std::isinf(d)) return false;
        if (out) *out = d;
        return true;
      }
    }
  }

  // Any JSON value, built into *out when out is not null. Iterative, so deep
  // nesting costs heap, not stack. `depth` is the nesting level around it.
  bool value(nlohmann::json* out, size_t depth) {
    struct Frame {
      nlohmann::json* node;  // null when not building
      bool object;
    };
    std::vector<Frame> stack;
    nlohmann::json* slot = out;
    std::string key;
    for (;;) {
      ws();
      if (eof()) return false;
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        ++pos_;
        if (depth + stack.size() + 1 > kMaxDepth) return false;
        const bool object = c == '{';
        if (slot) *slot = object ? nlohmann::json::object() : nlohmann::json::array();
        stack.push_back({slot, object});
        ws();
        if (!eof() && s_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          stack.pop_back();
        } else {
          if (!nextSlot(stack.back().node, object, slot, key)) return false;
          continue;
        }
      } else if (!scalar(slot)) {
        return false;
      }
      // After a complete value: close containers or move to the next element.
      for (;;) {
        if (stack.empty()) return true;
        const Frame& f = stack.back();
        ws();
        if (eof()) return false;
        const char d = s_[pos_];
        if (d == ',') {
          ++pos_;
          if (!nextSlot(f.node, f.object, slot, key)) return false;
          break;
        }
        if (d != (f.object ? '}' : ']')) return false;
        ++pos_;
        stack.pop_back();
      }
    }
  }

  // Where the next element of a container goes; reads the key of an object.
  bool nextSlot(nlohmann::json* node, bool object, nlohmann::json*& slot, std::string& key) {
    if (object) {
      if (!keyAndColon(key)) return false;
      slot = node ? &(*node)[key] : nullptr;  // a repeated key overwrites
    } else {
      slot = node ? &node->emplace_back(nullptr) : nullptr;
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

util::Result<TaskRequest> decodeTaskRequest(std::string_view body) {
  TaskRequest req;
  Parser p(body);
  if (!p.request(req)) return util::Error("invalid JSON");
  return req;
}

}  // namespace api
