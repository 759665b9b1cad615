// Fuzzes the YAML configuration loader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view yaml(reinterpret_cast<const char*>(data), size);
  auto r = config::parseConfig(yaml);
  // Validation runs only on a config that parsed, so every input the parser accepts also reaches
  // the validator.
  if (r) (void)config::validate(*r);
  return 0;
}
