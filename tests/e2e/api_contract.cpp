// Checks answers and result posts against the OpenAPI description.
#include "api_contract.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstdlib>

namespace e2e {
namespace {

// The YAML document as JSON, every scalar kept as its text.
nlohmann::json toJson(const YAML::Node& n) {
  // Scalars stay text: true, 3 and false in the description become JSON strings. Later checks
  // therefore compare texts, such as nullable against "true". Any other node kind becomes null.
  if (n.IsMap()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& e : n) out[e.first.as<std::string>()] = toJson(e.second);
    return out;
  }
  if (n.IsSequence()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : n) out.push_back(toJson(e));
    return out;
  }
  if (n.IsScalar()) return n.Scalar();
  return nullptr;
}

// Splits on '/' after one leading slash: "/tasks/1" gives {"tasks","1"}, "/a/" gives {"a",""} and
// "" gives {""}.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// A template segment in braces with at least one character inside matches any non-empty path
// segment; every other segment must be equal. "/tasks/{id}" matches "/tasks/42" but not "/tasks/"
// (empty last segment) or "/tasks/42/x" (three segments against two).
bool templateMatches(std::string_view templ, std::string_view path) {
  const auto t = segments(templ);
  const auto p = segments(path);
  if (t.size() != p.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const bool param = t[i].size() > 2 && t[i].front() == '{' && t[i].back() == '}';
    if (param ? p[i].empty() : t[i] != p[i]) return false;
  }
  return true;
}

// "application/json; charset=utf-8" -> "application/json"
std::string_view mediaType(std::string_view contentType) {
  // Without ';', find gives npos and substr keeps the whole text. Spaces just before ';' are
  // dropped.
  std::string_view t = contentType.substr(0, contentType.find(';'));
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  return t;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A text of the description: "" for what is absent.
std::string text(const nlohmann::json& node, const char* key) {
  auto it = node.find(key);
  return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unknown or missing type names never match. "integer" refuses any value parsed as floating point,
// such as 2.5.
bool typeMatches(const std::string& type, const nlohmann::json& v) {
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  if (type == "integer") return v.is_number_integer() || v.is_number_unsigned();
  if (type == "number") return v.is_number();
  return false;
}

// A described enum value (a text) against a JSON value.
bool scalarEquals(const std::string& described, const nlohmann::json& v) {
  if (v.is_string()) return described == v.get<std::string>();
  if (v.is_boolean()) return described == (v.get<bool>() ? "true" : "false");
  if (v.is_number()) return std::strtod(described.c_str(), nullptr) == v.get<double>();
  return false;
}

// A null with static lifetime, returned by reference for anything absent, so callers always hold a
// valid reference.
const nlohmann::json kNothing = nullptr;

}  // namespace

// The description is loaded once, on first use, from the source tree, and is shared by all
// callers.
const ApiContract& ApiContract::Get() {
  static const ApiContract contract(std::string(AGENT_SOURCE_DIR) + "/docs/openapi.yaml");
  return contract;
}

ApiContract::ApiContract(const std::string& path) : doc_(toJson(YAML::LoadFile(path))) {}

// Follows local $ref chains: "#/components/schemas/Error" drops "#", then walks components,
// schemas and Error from the document root. A missing step gives kNothing. After 16 hops the node
// reached is returned as it is, so a loop of references still ends.
const nlohmann::json& ApiContract::resolve(const nlohmann::json& node) const {
  const nlohmann::json* n = &node;
  for (int depth = 0; depth < 16 && n->is_object() && n->contains("$ref"); ++depth) {
    // Only local references: "#/components/schemas/Error".
    const std::string ref = text(*n, "$ref");
    const nlohmann::json* target = &doc_;
    for (std::string_view part : segments(std::string_view(ref).substr(1))) {
      if (!target->is_object() || !target->contains(std::string(part))) return kNothing;
      target = &(*target)[std::string(part)];
    }
    n = target;
  }
  return *n;
}

// Returns the first template that matches and, when templ is given, stores that template in it.
// Object keys iterate in sorted order, so "/tasks/stats" wins over "/tasks/{id}" for the path
// "/tasks/stats", as '{' sorts after letters.
const nlohmann::json* ApiContract::findPath(std::string_view path, std::string* templ) const {
  for (const auto& [t, item] : doc_["paths"].items()) {
    if (templateMatches(t, path)) {
      if (templ) *templ = t;
      return &item;
    }
  }
  return nullptr;
}

std::vector<std::string> ApiContract::checkSchema(const nlohmann::json& schemaIn, const nlohmann::json& v,
                                                  const std::string& where) const {
  std::vector<std::string> problems;
  const nlohmann::json& schema = resolve(schemaIn);
  // A schema that is not an object, including an unresolved reference, accepts any value.
  if (!schema.is_object()) return problems;

  // null passes only where nullable is the text "true"; no other check runs on it.
  if (v.is_null()) {
    if (text(schema, "nullable") != "true") problems.push_back(where + ": null is not allowed");
    return problems;
  }
  const std::string type = text(schema, "type");
  // A wrong type ends the check for this value, so no nested problems are reported under it.
  if (!type.empty() && !typeMatches(type, v)) {
    problems.push_back(where + ": " + v.dump() + " is not of type " + type);
    return problems;
  }
  if (schema.contains("enum")) {
    bool found = false;
    // After toJson every enum entry is text, and each is compared through scalarEquals.
    for (const auto& e : schema["enum"]) found = found || (e.is_string() && scalarEquals(e.get<std::string>(), v));
    if (!found) problems.push_back(where + ": " + v.dump() + " is not one of the listed values");
  }
  const std::string minimum = text(schema, "minimum");
  // minimum applies to numbers only, compared as doubles.
  if (!minimum.empty() && v.is_number() && v.get<double>() < std::strtod(minimum.c_str(), nullptr)) {
    problems.push_back(where + ": " + v.dump() + " is below the minimum " + minimum);
  }
  for (const char* combiner : {"anyOf", "oneOf"}) {
    if (!schema.contains(combiner)) continue;
    size_t fits = 0;
    // Each alternative is checked in full, but only whether it fits is counted. anyOf needs at
    // least one fit and oneOf exactly one, so a value fitting two oneOf schemas fails with "fits
    // 2".
    for (const auto& alt : schema[combiner]) fits += checkSchema(alt, v, where).empty() ? 1 : 0;
    const bool ok = std::string_view(combiner) == "anyOf" ? fits > 0 : fits == 1;
    if (!ok) problems.push_back(where + ": fits " + std::to_string(fits) + " of the " + combiner + " schemas");
  }
  if (v.is_object()) {
    if (schema.contains("required")) {
      for (const auto& key : schema["required"]) {
        if (!v.contains(key.get<std::string>())) {
          problems.push_back(where + ": key \"" + key.get<std::string>() + "\" missing");
        }
      }
    }
    const nlohmann::json& props = schema.contains("properties") ? schema["properties"] : kNothing;
    // Only the text "false" closes the object; a schema given under additionalProperties leaves it
    // open.
    const bool closed = text(schema, "additionalProperties") == "false";
    for (const auto& [key, value] : v.items()) {
      if (props.is_object() && props.contains(key)) {
        // Nested problems carry a dotted path, such as "result post.status".
        auto sub = checkSchema(props[key], value, where + "." + key);
        problems.insert(problems.end(), sub.begin(), sub.end());
      } else if (closed) {
        problems.push_back(where + ": key \"" + key + "\" is not described");
      }
    }
  }
  return problems;
}

std::vector<std::string> ApiContract::checkResponse(const nlohmann::json& responseIn, std::string_view contentType,
                                                    const std::string& body, const std::string& where) const {
  std::vector<std::string> problems;
  const nlohmann::json& response = resolve(responseIn);
  // Without a content section, the answer must have an empty body.
  if (!response.is_object() || !response.contains("content")) {
    if (!body.empty()) problems.push_back(where + ": a body where none is described");
    return problems;
  }
  // The answer's Content-Type: the described one with its parameters, or its
  // media type alone where the description gives none.
  const nlohmann::json* media = nullptr;
  // A match is exact (the whole header, ignoring case) or bare (the described type has no
  // parameters and equals the media type). "application/json" matches "application/json;
  // charset=utf-8". The last match wins.
  for (const auto& [described, m] : response["content"].items()) {
    const bool exact = lower(described) == lower(contentType);
    const bool bare = described.find(';') == std::string::npos && lower(described) == lower(mediaType(contentType));
    if (exact || bare) media = &m;
  }
  if (media == nullptr) {
    problems.push_back(where + ": Content-Type \"" + std::string(contentType) + "\" is not described");
    return problems;
  }
  // Bodies of other media types are accepted once their Content-Type is described.
  if (mediaType(contentType) != "application/json") return problems;
  // Parsing without exceptions returns a discarded value for bad JSON.
  const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) {
    problems.push_back(where + ": body is not JSON: " + body);
    return problems;
  }
  // A media entry without a schema gives kNothing, which accepts any JSON.
  return checkSchema(media->contains("schema") ? (*media)["schema"] : kNothing, value, where + " body");
}

std::vector<std::string> ApiContract::checkAnswer(std::string_view method, std::string_view path, long status,
                                                  std::string_view contentType, const std::string& body) const {
  const std::string where = std::string(method) + " " + std::string(path) + " -> " + std::to_string(status);
  std::string templ;
  const nlohmann::json* item = findPath(path, &templ);
  const std::string m = lower(method);
  // Operations are keyed by lower-case method names.
  const nlohmann::json* op = item && item->contains(m) ? &(*item)[m] : nullptr;

  if (op == nullptr) {
    // Router-wide answers: a trailing slash more than a route's path is
    // redirected, everything else unknown is the plain-text 404.
    if (path.size() > 1 && path.back() == '/') {
      const nlohmann::json* bare = findPath(path.substr(0, path.size() - 1), nullptr);
      if (bare && bare->contains(m)) {
        const long want = method == "GET" ? 301 : 307;
        if (status == want) return {};
        return {where + ": a trailing-slash redirect is " + std::to_string(want)};
      }
    }
    // Any other path, or a method without a described operation, must get the router's plain-text
    // 404.
    if (status == 404 && mediaType(contentType) == "text/plain" && body == "404 page not found") return {};
    return {where + ": no route is described, so the answer must be 404 \"404 page not found\" (text/plain)"};
  }

  const nlohmann::json& responses = (*op)["responses"];
  const std::string code = std::to_string(status);
  // The range key is the first digit plus "XX", so 404 gives "4XX". An exact code is preferred
  // over the range.
  const std::string range = code.substr(0, 1) + "XX";
  const nlohmann::json* response = responses.contains(code)    ? &responses[code]
                                   : responses.contains(range) ? &responses[range]
                                                               : nullptr;
  if (response == nullptr) return {where + ": status " + code + " is not described for " + std::string(method) + " " + templ};
  return checkResponse(*response, contentType, body, where);
}

std::vector<std::string> ApiContract::checkResultPost(const std::string& body) const {
  const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return {"result post: body is not JSON: " + body};
  // The body is checked against TaskResult through a reference, resolved like any other.
  return checkSchema(nlohmann::json{{"$ref", "#/components/schemas/TaskResult"}}, value, "result post");
}

}  // namespace e2e
