// Secret files: mode check, then the trimmed content.
#include "util/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/syserror.h"
#include "util/unique_fd.h"

namespace util {

namespace {

// Reading stops with an error once the content passes this many bytes (65,536), because the size
// is checked after each append.
constexpr size_t kMaxSecretBytes = 64 * 1024;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Result<std::string> readSecretFile(const std::string& path) {
  // The mode and type checks use fstat on this descriptor rather than stat on the path, so the
  // file that is checked is the same one that is read afterwards.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return pathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return pathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error(path + ": not a regular file");
  // Octal 077 covers every group and others bit. For example, 0640 & 077 is 040, so the file is
  // refused with "mode 0640" in the message.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Error(EACCES, path + ": mode " + mode + " lets group or others in; chmod 600 it");
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // An interrupted read retries without losing anything read so far.
      if (errno == EINTR) continue;
      return pathError("read", path, errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxSecretBytes) return Error(path + ": larger than 64 KiB, not a token");
  }
  // Only the ends are trimmed. A file holding just "\n" trims to nothing and is refused as empty,
  // while a tab or line break inside the text stays and fails the control-character check.
  size_t b = 0, e = text.size();
  while (b < e && isBlank(text[b])) ++b;
  while (e > b && isBlank(text[e - 1])) --e;
  text = text.substr(b, e - b);
  if (text.empty()) return Error(path + ": empty");
  // Bytes are read as unsigned char, so bytes 0x80 and above, such as UTF-8 letters, pass, and
  // only ASCII controls and DEL are refused.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return Error(path + ": holds a control character; one line of text expected");
  }
  return text;
}

}  // namespace util
