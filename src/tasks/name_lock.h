// One lock per machine name, so that two create_vm tasks for the same name
// run one after the other.
//
//   {
//     tasks::NameLock lock(name);   // waits while another task holds `name`
//     ...                           // scratch directory, seed image, domain
//   }                               // released here
//
// Tasks for different names never wait for each other.
#pragma once

#include <string>

namespace tasks {

class NameLock {
 public:
  explicit NameLock(std::string name);
  ~NameLock();
  NameLock(const NameLock&) = delete;
  NameLock& operator=(const NameLock&) = delete;

 private:
  std::string name_;
};

}  // namespace tasks
