// Form bodies read through the server's POST processor.
#include "api/form_reader.h"

#include <microhttpd.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/syserror.h"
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

std::string spillDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

FormBuilder::FormBuilder(Form& form, MHD_Connection* connection, std::string_view contentType,
                         std::shared_ptr<MemoryBudget> budget, FormPolicy policy)
    : form_(form), policy_(std::move(policy)), budget_(std::move(budget)), textLease_(budget_) {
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
    if (!fname.empty() && ++fileParts_ > kMaxFileParts) {
      fail("multipart: more than " + std::to_string(kMaxFileParts) + " file parts");
      return false;
    }
    if (fname.empty()) {
      // A name is kept with its value: it counts as text.
      if (!takeText(key_.size())) return false;
      auto [it, fresh] = form_.values_.try_emplace(key_);
      if (fresh) text_ = &it->second;  // else the first value wins
    } else {
      auto [it, fresh] = form_.files_.try_emplace(key_);
      if (fresh) {
        file_ = &it->second;
        file_->lease_ = MemoryBudget::Lease(budget_);
        file_->fileName_ = filename_;
        file_->contentType_ = contentType ? contentType : "";
        if (policy_.keepFile && !policy_.keepFile(form_, key_)) drop(*file_, "not wanted by the route");
      }
    }
  }
  got_ += size;
  if (size == 0) return true;

  if (text_) {
    if (!takeText(size)) return false;
    text_->append(data, size);
  } else if (file_) {
    FormFile& f = *file_;
    if (f.inMemory() && (memory_ + size > kFormMemory || !f.lease_.grow(size)) && !spill(f)) return !failed_;
    if (!f.inMemory()) {
      if (!spillRoom(f, f.fd(), size)) return true;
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

bool FormBuilder::takeText(uint64_t n) {
  const uint64_t before = textBytes_;
  textBytes_ += n;
  if (textBytes_ > kFormTextLimit) {
    fail("form text fields too large");
    return false;
  }
  // Only the bytes past kFreeText draw on the budget.
  const uint64_t charged = textBytes_ <= kFreeText ? 0 : textBytes_ - std::max(before, kFreeText);
  if (charged > 0 && !textLease_.grow(charged)) {
    fail("form text fields too large for the memory budget");
    return false;
  }
  return true;
}

bool FormBuilder::spill(FormFile& f) {
  auto temp = util::TempFile::create(spillDir(), kSpillPrefix);
  if (!temp) {
    fail(temp.error().text());
    return false;
  }
  if (!spillRoom(f, temp->fd(), f.data_.size())) return false;
  f.temp_ = std::move(*temp);
  if (util::Status s = util::writeAll(f.fd(), f.data_, f.path()); !s) {
    fail(s.error().text());
    return false;
  }
  memory_ -= f.data_.size();
  std::string().swap(f.data_);
  f.lease_.release();
  return true;
}

bool FormBuilder::spillRoom(FormFile& f, int fd, uint64_t bytes) {
  if (!policy_.spillReserve) return true;
  if (!spillBudget_) {
    spillBudgetFd_ = util::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!spillBudgetFd_) {
      drop(f, "temporary directory: " + util::errnoText(errno));
      return false;
    }
    spillBudget_.emplace(spillBudgetFd_.get(), *policy_.spillReserve);
  }
  if (util::Status s = spillBudget_->take(bytes); !s) {
    drop(f, s.error().code() == ENOSPC
                ? "temporary directory: less than " + std::to_string(spillBudget_->reserveBytes()) +
                      " bytes would stay free (store_min_free)"
                : "temporary directory: " + s.error().text());
    return false;
  }
  return true;
}

void FormBuilder::drop(FormFile& f, std::string why) {
  if (f.inMemory()) memory_ -= f.data_.size();
  std::string().swap(f.data_);
  f.lease_.release();
  f.temp_ = util::TempFile();
  f.size_ = 0;
  f.lost_ = std::move(why);
  if (file_ == &f) file_ = nullptr;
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
