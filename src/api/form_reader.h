// Reads a request body into a Form while it arrives, with the server's
// POST processor (multipart/form-data and URL-encoded bodies).
//
//   FormBuilder fb(req.form, connection, contentType);
//   fb.feed(data, size);   // for every piece of the body
//   fb.finish();           // at its end
//
// Text fields are kept in memory (the first value of a name wins). File
// parts stay in memory while the request's in-memory file data stays within
// kFormMemory and the server-wide memory budget has room for them; a part
// that would go beyond either is streamed into a temporary file
// "olvane-upload-XXXXXX" created exclusively in $TMPDIR (else /tmp). Text
// beyond the first kFreeText bytes of a request also draws on the budget. A
// body that cannot be read (malformed, over the text limit or the budget,
// more than kMaxFileParts file parts, temporary file failure) leaves the form
// with no fields. The route's FormPolicy may drop file parts: their content
// is read and thrown away, and the part says why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"
#include "api/memory_budget.h"
#include "api/router.h"
#include "util/disk_space.h"
#include "util/unique_fd.h"

struct MHD_Connection;
struct MHD_PostProcessor;

namespace api {

// File data kept in memory per request.
inline constexpr uint64_t kFormMemory = 32ull * 1024 * 1024;
// Text field data (names and values) kept per request.
inline constexpr uint64_t kFormTextLimit = 10ull * 1024 * 1024;
// Text of a request that does not draw on the memory budget, so that a small
// form goes through even while large uploads hold the whole budget.
inline constexpr uint64_t kFreeText = 64 * 1024;
// File parts (with a filename) in one form, the dropped repeats included;
// every one of them may hold a descriptor and a temporary file.
inline constexpr unsigned kMaxFileParts = 16;
// Names of the spilled parts in the temporary directory.
inline constexpr std::string_view kSpillPrefix = "olvane-upload-";

// The temporary directory of spilled parts: $TMPDIR, else /tmp.
std::string spillDir();

class FormBuilder {
 public:
  // `budget` is shared by every request of the server; null: no file part
  // stays in memory and text is held to kFreeText.
  FormBuilder(Form& form, MHD_Connection* connection, std::string_view contentType,
              std::shared_ptr<MemoryBudget> budget, FormPolicy policy = {});
  ~FormBuilder();
  FormBuilder(const FormBuilder&) = delete;
  FormBuilder& operator=(const FormBuilder&) = delete;

  void feed(const char* data, size_t size);
  void finish();
  // Drops everything read (the body went over its bound): the form reads as
  // having no fields, and the rest of the body is ignored.
  void abandon(std::string why) { fail(std::move(why)); }

  // Called by the POST processor with a piece of a field's value; false
  // stops it.
  bool piece(const char* key, const char* filename, const char* contentType, const char* data,
             uint64_t off, size_t size);

 private:
  // Moves the current part's memory into a new temporary file.
  bool spill(FormFile& f);
  // Drops the rest of the current file part and what it holds.
  void drop(FormFile& f, std::string why);
  // Counts bytes about to be written to the spill file `fd` of `f` against
  // the temporary directory's reserve; false when they would cross it (the
  // part is dropped then).
  bool spillRoom(FormFile& f, int fd, uint64_t bytes);
  // Counts n more bytes of text against the limit and the budget; fails the
  // form when they do not fit.
  bool takeText(uint64_t n);
  // Drops everything read: the form reads as having no fields.
  void fail(std::string why);

  Form& form_;
  FormPolicy policy_;
  std::optional<util::SpaceBudget> spillBudget_;
  util::UniqueFd spillBudgetFd_;  // a descriptor on the temporary directory's file system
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

  std::shared_ptr<MemoryBudget> budget_;
  uint64_t memory_ = 0;  // file bytes held in memory
  uint64_t textBytes_ = 0;
  MemoryBudget::Lease textLease_;  // text beyond kFreeText
  unsigned fileParts_ = 0;
};

}  // namespace api
