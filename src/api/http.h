// What a route handler sees of an HTTP exchange: the request, its form and
// the answer it builds. Nothing here exposes the HTTP server library.
//
//   void pingHandler(api::Request& req, api::Response& resp) {
//     resp.json(200, {{"status", "pong"}});
//   }
//
// The answer is sent after the handler returns. A handler that throws gets a
// 500 with an empty body instead (see router.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"
#include "util/temp_file.h"

namespace api {

// One uploaded file part of a multipart form. Small parts are held in
// memory; larger ones were streamed to a temporary file that the server
// removes after the answer has been sent (so a handler that wants to keep the
// content hard-links or copies it).
class FormFile {
 public:
  FormFile() = default;

  // The filename parameter of the part's Content-Disposition (never empty).
  const std::string& fileName() const { return fileName_; }
  // The part's Content-Type, or "" when it had none.
  const std::string& contentType() const { return contentType_; }
  uint64_t size() const { return size_; }

  bool inMemory() const { return temp_.path().empty(); }
  // The content when inMemory(); empty otherwise.
  std::string_view data() const { return data_; }
  // The temporary file holding the content when !inMemory(): its path and
  // an open read-write descriptor (owned by the server; use pread or a
  // dup()ed descriptor, do not close it). "" and -1 when in memory.
  const std::string& path() const { return temp_.path(); }
  int fd() const { return temp_.fd(); }

 private:
  friend class FormBuilder;

  std::string fileName_;
  std::string contentType_;
  uint64_t size_ = 0;
  std::string data_;
  util::TempFile temp_;  // removed with the form
};

// The fields of a request's form body, read whole before the handler runs.
// A body that is neither multipart/form-data nor URL-encoded, or a malformed
// one, has no fields.
class Form {
 public:
  // The first value of a text field, or nullptr.
  const std::string* value(std::string_view name) const;
  // The first file part under `name`, or why there is none ("http: no such
  // file", "request Content-Type isn't multipart/form-data", ...).
  util::Result<const FormFile*> file(std::string_view name) const;

 private:
  friend class FormBuilder;
  std::map<std::string, std::string, std::less<>> values_;
  std::map<std::string, FormFile, std::less<>> files_;
  bool multipart_ = false;  // the body was a multipart form
  std::string error_;       // why a multipart body could not be read, if so
};

class Request {
 public:
  const std::string& method() const { return method_; }
  // The percent-decoded path, as routed.
  const std::string& path() const { return path_; }
  // The query as sent, without '?'.
  const std::string& rawQuery() const { return rawQuery_; }
  // The first value of a request header (name matched without regard to
  // case), or nullopt.
  std::optional<std::string_view> header(std::string_view name) const;
  // Every request header in the order received.
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  // A path parameter of the route ("name" of "/delete_os/:name"), or "".
  std::string_view param(std::string_view name) const;
  // The body, for routes that take a whole body.
  const std::string& body() const { return body_; }
  // The form, for routes that take a form.
  const Form& form() const { return form_; }

 private:
  friend class Exchange;
  std::string method_;
  std::string path_;
  std::string rawQuery_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  Form form_;
};

class Response {
 public:
  // A JSON answer: Content-Type "application/json; charset=utf-8" and the
  // object written compactly (see json_answer.h).
  void json(int status, const nlohmann::json& object);
  // Any other answer.
  void send(int status, std::string contentType, std::string body);
  // Adds an answer header (after the Content-Type).
  void setHeader(std::string name, std::string value);
  // Records an error for the access line ("Error #01: ...").
  void recordError(std::string text) { errors_.push_back(std::move(text)); }

  int status() const { return status_; }
  const std::string& contentType() const { return contentType_; }
  const std::string& body() const { return body_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  int status_ = 200;
  std::string contentType_;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<std::string> errors_;
};

using Handler = std::function<void(Request&, Response&)>;

}  // namespace api
