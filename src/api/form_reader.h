// Reads a request body into a Form while it arrives, with the server's
// POST processor (multipart/form-data and URL-encoded bodies).
//
//   FormBuilder fb(req.form, connection, contentType);
//   fb.feed(data, size);   // for every piece of the body
//   fb.finish();           // at its end
//
// Text fields are kept in memory (the first value of a name wins). File
// parts stay in memory while the request's in-memory file data stays within
// kFormMemory; a part that would go beyond it is streamed into a temporary
// file created exclusively in $TMPDIR (else /tmp). A body that cannot be
// read (malformed, over the text limit, temporary file failure) leaves the
// form with no fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/http.h"

struct MHD_Connection;
struct MHD_PostProcessor;

namespace api {

// File data kept in memory per request.
inline constexpr uint64_t kFormMemory = 32ull * 1024 * 1024;
// Text field data kept per request.
inline constexpr uint64_t kFormTextLimit = 10ull * 1024 * 1024;

class FormBuilder {
 public:
  FormBuilder(Form& form, MHD_Connection* connection, std::string_view contentType);
  ~FormBuilder();
  FormBuilder(const FormBuilder&) = delete;
  FormBuilder& operator=(const FormBuilder&) = delete;

  void feed(const char* data, size_t size);
  void finish();

  // Called by the POST processor with a piece of a field's value; false
  // stops it.
  bool piece(const char* key, const char* filename, const char* contentType, const char* data,
             uint64_t off, size_t size);

 private:
  // Moves the current part's memory into a new temporary file.
  bool spill(FormFile& f);
  // Drops everything read: the form reads as having no fields.
  void fail(std::string why);

  Form& form_;
  MHD_PostProcessor* pp_ = nullptr;
  bool failed_ = false;
  bool sawPart_ = false;

  // The part being received.
  bool inPart_ = false;
  std::string key_;
  std::string filename_;
  uint64_t got_ = 0;             // bytes of its value so far
  std::string* text_ = nullptr;  // where its text goes; null when dropped
  FormFile* file_ = nullptr;     // where its file content goes; null when dropped

  uint64_t memory_ = 0;  // file bytes held in memory
  uint64_t textBytes_ = 0;
};

}  // namespace api
