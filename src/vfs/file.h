// An open file of the guest's file system. Host code of the port reaches the file's entry at byte 0x10, so the
// layout is fixed (asserted in file.cpp).
#pragma once

#include <cstdint>

#include "vfs/entry.h"

namespace ziv::vfs {

class File {
 public:
  File(uint32_t file_access, Entry* entry) : file_access_(file_access), entry_(entry) {}
  virtual ~File();

  uint32_t file_access() const { return file_access_; }
  Entry* entry() const { return entry_; }

 private:
  friend struct FileLayout;
  uint32_t file_access_;
  Entry* entry_;
};

}  // namespace ziv::vfs
