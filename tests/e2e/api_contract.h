// The agent's answers held against docs/openapi.yaml.
//
//   const ApiContract& api = ApiContract::Get();   // docs/openapi.yaml of this checkout
//   for (const std::string& p : api.checkAnswer("POST", "/task", 202, "application/json; charset=utf-8", body))
//     ADD_FAILURE() << p;
//
// An answer matches when its status is listed for the path and method (or is
// one of the router-wide answers the description names: 404 "404 page not
// found" for an unknown path or method, 301/307 for a route's path with an
// extra trailing slash), its Content-Type is one of that answer's media types,
// and a JSON body fits the schema. The schema check knows what the
// description uses: type, nullable, enum, required, properties,
// additionalProperties false, minimum, $ref, anyOf and oneOf.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace e2e {

class ApiContract {
 public:
  // The description of this checkout, loaded once.
  static const ApiContract& Get();

  explicit ApiContract(const std::string& path);

  // What is wrong with this answer; empty when it matches. `path` is the
  // request path without its query.
  std::vector<std::string> checkAnswer(std::string_view method, std::string_view path, long status,
                                       std::string_view contentType, const std::string& body) const;

  // What is wrong with a result post's body (the `result` callback).
  std::vector<std::string> checkResultPost(const std::string& body) const;

  // What is wrong with `value` for `schema` (a part of the description);
  // `where` names the place.
  std::vector<std::string> checkSchema(const nlohmann::json& schema, const nlohmann::json& value,
                                       const std::string& where) const;

 private:
  // The path item for a concrete path, or null; `templ` gets the template.
  const nlohmann::json* findPath(std::string_view path, std::string* templ) const;
  // Follows a local "$ref".
  const nlohmann::json& resolve(const nlohmann::json& node) const;
  std::vector<std::string> checkResponse(const nlohmann::json& response, std::string_view contentType,
                                         const std::string& body, const std::string& where) const;

  // The description with every YAML scalar as a JSON text; never changed
  // after loading, so any thread may read it.
  nlohmann::json doc_;
};

}  // namespace e2e
