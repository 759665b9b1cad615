// Passwords from the kernel's random source, and their SHA-512 crypt hashes.
#include "util/password.h"

#include <crypt.h>
#include <string.h>  // explicit_bzero
#include <sys/random.h>

#include <cerrno>
#include <memory>

#include "util/syserror.h"

namespace util {

Result<std::string> randomBytes(size_t n) {
  std::string buf(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error("getrandom: " + errnoText(errno));
    }
    got += static_cast<size_t>(r);
  }
  return buf;
}

Result<std::string> RandomPassword(size_t n) {
  auto bytes = randomBytes(n);
  if (!bytes) return std::move(bytes).error();
  std::string pass = std::move(*bytes);
  for (char& c : pass) c = passwordChar(static_cast<uint8_t>(c));
  return pass;
}

Result<std::string> hashPassword(std::string_view pass) {
  auto salt = RandomPassword(16);  // the password alphabet is a subset of crypt's
  if (!salt) return std::move(salt).error();
  const std::string setting = "$6$" + *salt;
  const std::string key(pass);
  // struct crypt_data is large (tens of KiB): keep it off the worker's stack.
  auto data = std::make_unique<crypt_data>();
  errno = 0;
  const char* hash = crypt_r(key.c_str(), setting.c_str(), data.get());
  const int err = errno;
  // libcrypt reports failure as NULL or as a token starting with '*'.
  const bool failed = hash == nullptr || hash[0] == '*';
  std::string out = failed ? std::string() : std::string(hash);
  explicit_bzero(data.get(), sizeof(crypt_data));  // it held the clear password
  if (failed) return Error("crypt: " + errnoText(err != 0 ? err : EINVAL));
  return out;
}

}  // namespace util
