// Form bodies read through the server's POST processor.
#include "api/form_reader.h"

#include <microhttpd.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/write_all.h"

namespace api {
namespace {

constexpr size_t kProcessorBuffer = 128 * 1024;
constexpr size_t kGrowStep = 1024 * 1024;

MHD_Result iterate(void* cls, MHD_ValueKind, const char* key, const char* filename,
                   const char* contentType, const char*, const char* data, uint64_t off,
                   size_t size) {
  return static_cast<FormBuilder*>(cls)->piece(key, filename, contentType, data, off, size) ? MHD_YES
                                                                                            : MHD_NO;
}

bool isMultipart(std::string_view contentType) {
  std::string_view media = contentType.substr(0, contentType.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  constexpr std::string_view kMultipart = "multipart/form-data";
  return media.size() == kMultipart.size() &&
         ::strncasecmp(media.data(), kMultipart.data(), kMultipart.size()) == 0;
}

}  // namespace

FormBuilder::FormBuilder(Form& form, MHD_Connection* connection, std::string_view contentType)
    : form_(form) {
  form_.multipart_ = isMultipart(contentType);
  if (contentType.empty()) return;
  pp_ = MHD_create_post_processor(connection, kProcessorBuffer, &iterate, this);
  if (!pp_ && form_.multipart_) fail("no multipart boundary param in Content-Type");
}

FormBuilder::~FormBuilder() {
  if (pp_) MHD_destroy_post_processor(pp_);
}

void FormBuilder::feed(const char* data, size_t size) {
  if (!pp_ || failed_) return;
  if (MHD_post_process(pp_, data, size) != MHD_YES && !failed_) fail("malformed form body");
}

void FormBuilder::finish() {
  if (!pp_) return;
  MHD_PostProcessor* pp = std::exchange(pp_, nullptr);
  if (MHD_destroy_post_processor(pp) != MHD_YES && !failed_) fail("unexpected end of form body");
  // A multipart body in which no part was found (say, another boundary).
  if (form_.multipart_ && !sawPart_ && !failed_) fail("malformed form body");
}

bool FormBuilder::piece(const char* key, const char* filename, const char* contentType,
                        const char* data, uint64_t off, size_t size) {
  if (failed_) return false;
  sawPart_ = true;
  if (!key) return true;  // a part without a name is skipped
  const std::string_view fname = filename ? filename : "";

  // A part starts at offset 0. The processor may report the start of a part
  // with an empty piece and then the first data at offset 0 again.
  const bool continues = inPart_ && off == got_ &&
                         (off > 0 || (key_ == key && filename_ == fname));
  if (!continues) {
    if (off != 0) {
      fail("malformed form body");
      return false;
    }
    inPart_ = true;
    key_ = key;
    filename_ = fname;
    got_ = 0;
    text_ = nullptr;
    file_ = nullptr;
    if (fname.empty()) {
      auto [it, fresh] = form_.values_.try_emplace(key_);
      if (fresh) text_ = &it->second;  // else the first value wins
    } else {
      auto [it, fresh] = form_.files_.try_emplace(key_);
      if (fresh) {
        file_ = &it->second;
        file_->fileName_ = filename_;
        file_->contentType_ = contentType ? contentType : "";
      }
    }
  }
  got_ += size;
  if (size == 0) return true;

  if (text_) {
    textBytes_ += size;
    if (textBytes_ > kFormTextLimit) {
      fail("form text fields too large");
      return false;
    }
    text_->append(data, size);
  } else if (file_) {
    FormFile& f = *file_;
    if (f.inMemory() && memory_ + size > kFormMemory && !spill(f)) return false;
    if (!f.inMemory()) {
      if (util::Status s = util::writeAll(f.fd(), std::string_view(data, size), f.path()); !s) {
        fail(s.error().text());
        return false;
      }
    } else {
      // Past 1 MiB a part takes the rest of the memory budget at once, so
      // it is never moved again while it grows (pages not yet written
      // cost no memory).
      if (f.data_.size() + size > kGrowStep && f.data_.capacity() < kFormMemory - memory_ + f.data_.size()) {
        f.data_.reserve(kFormMemory - memory_ + f.data_.size());
      }
      f.data_.append(data, size);
      memory_ += size;
    }
    f.size_ += size;
  }
  return true;
}

bool FormBuilder::spill(FormFile& f) {
  const char* dir = std::getenv("TMPDIR");
  auto temp = util::TempFile::create(dir && *dir ? dir : "/tmp", "multipart-");
  if (!temp) {
    fail(temp.error().text());
    return false;
  }
  f.temp_ = std::move(*temp);
  if (util::Status s = util::writeAll(f.fd(), f.data_, f.path()); !s) {
    fail(s.error().text());
    return false;
  }
  memory_ -= f.data_.size();
  std::string().swap(f.data_);
  return true;
}

void FormBuilder::fail(std::string why) {
  failed_ = true;
  form_.values_.clear();
  form_.files_.clear();  // removes the temporary files
  form_.error_ = std::move(why);
  text_ = nullptr;
  file_ = nullptr;
}

}  // namespace api
