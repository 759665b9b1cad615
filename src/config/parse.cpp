// Mapping of the YAML configuration document onto Config.
//
// yaml-cpp builds the node tree but neither resolves the type of plain
// scalars nor notices a key given twice; both are done here, so that the
// file's user gets the rules of a typed YAML reader: a quoted "4" is text,
// not a number, and "listen" given twice is an error rather than a silent
// choice of one of them.
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"

namespace config {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

int lineOf(const YAML::Node& n) { return n.Mark().line + 1; }

bool isOneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto v : set) {
    if (s == v) return true;
  }
  return false;
}

bool allDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                               : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return false;
  }
  return true;
}

// A YAML integer: decimal, 0x hexadecimal or 0o octal, with an optional sign.
// Sets `fits` to whether the value lies in the signed 64-bit range.
bool parseInt(std::string_view s, int64_t& out, bool& fits) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  }
  if (!allDigits(s, base)) return false;
  uint64_t magnitude = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  fits = r.ec == std::errc() && magnitude <= limit;
  if (fits) out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// A YAML float: [-+]? ( . digits | digits [ . digits? ] ) [ (e|E) [-+]? digits ],
// or .inf / .nan in their three spellings.
bool parseFloat(std::string_view s, double& out) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (isOneOf(body, {".inf", ".Inf", ".INF"})) {
    out = negative ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (isOneOf(s, {".nan", ".NaN", ".NAN"})) {
    out = NAN;
    return true;
  }
  size_t i = 0;
  size_t intDigits = 0, fracDigits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++intDigits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++fracDigits;
  }
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    size_t expDigits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  if (i != body.size()) return false;
  double v = 0;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // A negative exponent underflows towards zero; anything else overflows.
    const size_t e = body.find_first_of("eE");
    v = (e != std::string_view::npos && body.find('-', e) != std::string_view::npos) ? 0 : HUGE_VAL;
  } else if (r.ec != std::errc()) {
    return false;
  }
  out = negative ? -v : v;
  return true;
}

// The YAML type of a scalar in the "!!name" form, resolving plain scalars
// the way the YAML core schema does.
std::string typeOf(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return "!!null";
    case YAML::NodeType::Scalar:
      break;
  }
  const std::string& tag = n.Tag();
  if (tag == "!") return "!!str";  // quoted or block text
  if (tag.starts_with(kCoreTagPrefix)) return "!!" + tag.substr(kCoreTagPrefix.size());
  if (tag != "?") return tag;  // an application tag such as !foo
  const std::string& s = n.Scalar();
  if (isOneOf(s, {"true", "True", "TRUE", "false", "False", "FALSE"})) return "!!bool";
  int64_t i;
  bool fits;
  if (parseInt(s, i, fits)) return "!!int";
  double d;
  if (parseFloat(s, d)) return "!!float";
  return "!!str";
}

std::string misfit(const YAML::Node& value, std::string_view key, std::string_view expected) {
  std::string msg = "line " + std::to_string(lineOf(value)) + ": cannot load " + typeOf(value);
  if (value.IsScalar()) msg += " `" + value.Scalar() + "`";
  msg += " into ";
  msg += key;
  msg += " (";
  msg += expected;
  msg += ")";
  return msg;
}

// A text field takes any scalar as it is written.
void loadText(const YAML::Node& value, std::string_view key, std::string& field,
              std::vector<std::string>& errors) {
  if (value.IsNull()) return;
  if (!value.IsScalar()) {
    errors.push_back(misfit(value, key, "string"));
    return;
  }
  field = value.Scalar();
}

// A list of texts takes a sequence of scalars, or one scalar as a list of one.
void loadTextList(const YAML::Node& value, std::string_view key, std::vector<std::string>& field,
                  std::vector<std::string>& errors) {
  if (value.IsNull()) return;
  if (value.IsScalar()) {
    field = {value.Scalar()};
    return;
  }
  if (!value.IsSequence()) {
    errors.push_back(misfit(value, key, "list of strings"));
    return;
  }
  std::vector<std::string> items;
  for (const YAML::Node& item : value) {
    if (!item.IsScalar()) {
      errors.push_back(misfit(item, key, "string"));
      return;
    }
    items.push_back(item.Scalar());
  }
  field = std::move(items);
}

// A number ("workers", the migration seconds, the store limits) takes a YAML
// integer, or a float truncated toward zero.
void loadInteger(const YAML::Node& value, std::string_view key, int64_t& field, std::vector<std::string>& errors) {
  if (value.IsNull()) return;
  const std::string type = typeOf(value);
  if (type == "!!int") {
    int64_t i = 0;
    bool fits = false;
    if (parseInt(value.Scalar(), i, fits) && fits) {
      field = i;
      return;
    }
  } else if (type == "!!float") {
    double d = 0;
    // Every double in [-2^63, 2^63) truncates to an int64; NaN fails both tests.
    if (parseFloat(value.Scalar(), d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      field = static_cast<int64_t>(std::trunc(d));
      return;
    }
  }
  errors.push_back(misfit(value, key, "int64"));
}

// A YAML integer (no float, no text) into a count.
void loadInt(const YAML::Node& value, std::string_view key, int64_t& field, std::vector<std::string>& errors) {
  if (value.IsNull()) return;
  int64_t i = 0;
  bool fits = false;
  if (typeOf(value) == "!!int" && parseInt(value.Scalar(), i, fits) && fits) {
    field = i;
    return;
  }
  errors.push_back(misfit(value, key, "int64"));
}

// A byte count: a non-negative YAML integer, or a text of digits and a
// binary unit ("256MiB", "64 GiB"; B, KiB, MiB, GiB, TiB).
void loadSize(const YAML::Node& value, std::string_view key, uint64_t& field, std::vector<std::string>& errors) {
  if (value.IsNull()) return;
  const std::string type = typeOf(value);
  if (type == "!!int") {
    int64_t i = 0;
    bool fits = false;
    if (parseInt(value.Scalar(), i, fits) && fits && i >= 0) {
      field = static_cast<uint64_t>(i);
      return;
    }
  } else if (type == "!!str") {
    std::string_view s = value.Scalar();
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    std::string_view unit = s.substr(static_cast<size_t>(end - s.data()));
    if (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
    static constexpr std::pair<std::string_view, unsigned> kUnits[] = {
        {"B", 0}, {"KiB", 10}, {"MiB", 20}, {"GiB", 30}, {"TiB", 40}};
    for (const auto& [name, shift] : kUnits) {
      if (ec == std::errc() && end != s.data() && unit == name && n <= (UINT64_MAX >> shift)) {
        field = n << shift;
        return;
      }
    }
  }
  errors.push_back(misfit(value, key, "size: bytes, or a number with B, KiB, MiB, GiB or TiB"));
}

// A duration field takes a text such as "60s".
void loadDuration(const YAML::Node& value, std::string_view key, std::chrono::milliseconds& field,
                  std::vector<std::string>& errors) {
  if (value.IsNull()) return;
  if (value.IsScalar()) {
    util::Result<std::chrono::milliseconds> d = parseDuration(value.Scalar());
    if (d) {
      field = *d;
      return;
    }
  }
  errors.push_back(misfit(value, key, "duration"));
}

// The text field of a key that names a file, or nullptr.
std::string* fileKey(Config& cfg, std::string_view name) {
  const std::pair<std::string_view, std::string Config::*> keys[] = {
      {"auth_token_file", &Config::AuthTokenFile},
      {"tls_cert_file", &Config::TLSCertFile},
      {"tls_key_file", &Config::TLSKeyFile},
      {"tls_client_ca_file", &Config::TLSClientCAFile},
      {"panel_token_file", &Config::PanelTokenFile},
      {"panel_ca_file", &Config::PanelCAFile},
      {"panel_client_cert_file", &Config::PanelClientCertFile},
      {"panel_client_key_file", &Config::PanelClientKeyFile},
  };
  for (const auto& [key, field] : keys) {
    if (key == name) return &(cfg.*field);
  }
  return nullptr;
}

}  // namespace

util::Result<std::chrono::milliseconds> parseDuration(std::string_view text) {
  const auto bad = [&] { return util::Error("invalid duration \"" + std::string(text) + "\""); };
  if (text == "0") return std::chrono::milliseconds(0);
  if (text.empty()) return bad();
  std::string_view s = text;
  double totalMs = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == 0) return bad();
    double n = 0;
    const auto r = std::from_chars(s.data(), s.data() + i, n);
    if (r.ec != std::errc() || r.ptr != s.data() + i) return bad();
    s.remove_prefix(i);
    double unitMs = 0;
    if (s.starts_with("ms")) {
      unitMs = 1, s.remove_prefix(2);
    } else if (s.starts_with("s")) {
      unitMs = 1000, s.remove_prefix(1);
    } else if (s.starts_with("m")) {
      unitMs = 60'000, s.remove_prefix(1);
    } else if (s.starts_with("h")) {
      unitMs = 3'600'000, s.remove_prefix(1);
    } else {
      return bad();
    }
    totalMs += n * unitMs;
  }
  if (totalMs > 9.0e15) return bad();  // far beyond any use, and within int64
  return std::chrono::milliseconds(static_cast<int64_t>(totalMs));
}

util::Result<Config> parseConfig(std::string_view yaml) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return util::Error(e.msg);
    return util::Error("line " + std::to_string(e.mark.line + 1) + ", column " +
                       std::to_string(e.mark.column + 1) + ": " + e.msg);
  }

  Config cfg;
  if (root.IsNull()) return cfg;  // empty file, comments only, or a lone null
  if (!root.IsMap()) return util::Error(misfit(root, "the configuration", "mapping"));

  std::vector<std::string> errors;
  std::map<std::string, int> seen;  // scalar key -> line of its first use
  for (auto it = root.begin(); it != root.end(); ++it) {
    // Copies: the iterator hands out a temporary pair.
    const YAML::Node key = it->first;
    const YAML::Node value = it->second;
    if (!key.IsScalar()) continue;  // a complex key is never one of ours
    const std::string& name = key.Scalar();
    if (auto [first, inserted] = seen.emplace(name, lineOf(key)); !inserted) {
      errors.push_back("line " + std::to_string(lineOf(key)) + ": key \"" + name +
                       "\" already given at line " + std::to_string(first->second));
      continue;
    }
    if (name == "listen") {
      loadText(value, name, cfg.Listen, errors);
    } else if (name == "log_level") {
      loadText(value, name, cfg.LogLevel, errors);
    } else if (name == "workers") {
      loadInteger(value, name, cfg.Workers, errors);
    } else if (name == "upload_max_bytes") {
      loadInteger(value, name, cfg.UploadMaxBytes, errors);
    } else if (name == "image_max_bytes") {
      loadInteger(value, name, cfg.ImageMaxBytes, errors);
    } else if (name == "image_max_entries") {
      loadInteger(value, name, cfg.ImageMaxEntries, errors);
    } else if (name == "store_min_free") {
      loadInteger(value, name, cfg.StoreMinFree, errors);
    } else if (name == "store_min_free_percent") {
      loadInteger(value, name, cfg.StoreMinFreePercent, errors);
    } else if (name == "panel_url") {
      loadText(value, name, cfg.PanelURL, errors);
    } else if (name == "domain_type") {
      loadText(value, name, cfg.DomainType, errors);
    } else if (name == "state_dir") {
      loadText(value, name, cfg.StateDir, errors);
    } else if (name == "task_history") {
      loadDuration(value, name, cfg.TaskHistory, errors);
    } else if (name == "shutdown_grace") {
      loadDuration(value, name, cfg.ShutdownGrace, errors);
    } else if (name == "result_retry_for") {
      loadDuration(value, name, cfg.ResultRetryFor, errors);
    } else if (name == "migration_stall") {
      loadInteger(value, name, cfg.MigrationStall, errors);
    } else if (name == "migration_timeout_per_gib") {
      loadInteger(value, name, cfg.MigrationTimeoutPerGiB, errors);
    } else if (name == "vnc_listen") {
      loadText(value, name, cfg.VNCListen, errors);
    } else if (name == "max_connections") {
      loadInt(value, name, cfg.MaxConnections, errors);
    } else if (name == "max_connections_per_ip") {
      loadInt(value, name, cfg.MaxConnectionsPerIP, errors);
    } else if (name == "header_timeout") {
      loadInt(value, name, cfg.HeaderTimeout, errors);
    } else if (name == "min_body_rate") {
      loadInt(value, name, cfg.MinBodyRate, errors);
    } else if (name == "trusted_proxies") {
      loadTextList(value, name, cfg.TrustedProxies, errors);
    } else if (name == "upload_memory_budget") {
      loadSize(value, name, cfg.UploadMemoryBudget, errors);
    } else if (name == "tls_client_names") {
      loadTextList(value, name, cfg.TLSClientNames, errors);
    } else if (std::string* file = fileKey(cfg, name)) {
      loadText(value, name, *file, errors);
    }
  }
  if (errors.empty()) return cfg;
  std::string text = errors.front();
  for (size_t i = 1; i < errors.size(); ++i) text += "\n" + errors[i];
  return util::Error(std::move(text));
}

}  // namespace config
