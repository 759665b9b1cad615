// Request, Response and Form accessors for route handlers.
#include "api/http.h"

#include <strings.h>

#include "api/json_answer.h"

namespace api {

// The map's transparent comparator lets a string_view look up a std::string key without building a
// string.
const std::string* Form::value(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

util::Result<const FormFile*> Form::file(std::string_view name) const {
  if (!multipart_) return util::Error("request Content-Type isn't multipart/form-data");
  // The checks run in this order so that a multipart body that failed to parse reports its own
  // error, not "no such file".
  if (!error_.empty()) return util::Error(error_);
  auto it = files_.find(name);
  if (it == files_.end()) return util::Error("http: no such file");
  return &it->second;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    // This is a linear scan. Lengths must match before strncasecmp runs, so a prefix of a header
    // name never matches. The first match returns a view into the stored header.
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), name.size()) == 0) return v;
  }
  return std::nullopt;
}

std::string_view Request::param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    // The comparison is case-sensitive. A missing parameter and an empty one both give "".
    if (k == name) return v;
  }
  return {};
}

void Response::json(int status, const nlohmann::json& object) {
  status_ = status;
  contentType_ = "application/json; charset=utf-8";
  // The body is emptied first, so an earlier body from json() or send() does not remain in front
  // of the new text.
  body_.clear();
  appendJSONText(body_, object);
}

void Response::send(int status, std::string contentType, std::string body) {
  status_ = status;
  contentType_ = std::move(contentType);
  body_ = std::move(body);
}

void Response::setHeader(std::string name, std::string value) {
  // Headers are only ever appended, so setting the same name twice sends it twice.
  headers_.emplace_back(std::move(name), std::move(value));
}

}  // namespace api
