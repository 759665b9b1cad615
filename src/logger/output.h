// Destinations of whole log lines: the interface, and standard output.
//
//   struct Recorder : logger::Output {
//     bool write(std::string_view line) override { ...; return true; }
//   };
//   logger::setOutputs({std::make_shared<Recorder>(), std::make_shared<logger::StdoutOutput>()});
#pragma once

#include <string_view>

namespace logger {

// A destination for whole log lines. Write gets one complete line (header,
// message, final newline) and reports whether it took every byte. The
// logger calls it under its own lock, one line at a time.
class Output {
 public:
  virtual ~Output() = default;
  virtual bool write(std::string_view line) = 0;
};

// Standard output, one write(2) per line.
class StdoutOutput final : public Output {
 public:
  bool write(std::string_view line) override;
};

}  // namespace logger
