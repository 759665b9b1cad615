// The rule for OS image names.
#include "images/image_name.h"

#include "util/lexical_path.h"

namespace images {

bool isValidImageName(std::string_view name) {
  if (name.empty() || name.size() > kMaxImageName || !util::isPlainPathElement(name)) return false;
  if (name.front() == '-' || name.front() == '.') return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace images
