// A kernel file object: an open file of the guest's file system and the position of the next read. Host code of the
// port reaches the open file at byte 0x60, so the layout is fixed (asserted in xfile.cpp).
#pragma once

#include <cstdint>
#include <memory>

#include "kernel/xobject.h"
#include "vfs/file.h"

namespace ziv::system {

class XFile : public XObject {
 public:
  XFile(KernelState* kernel_state, std::unique_ptr<vfs::File> file);
  ~XFile() override;

  vfs::File* file() const { return file_; }
  uint64_t position() const { return position_; }
  void set_position(uint64_t position) { position_ = position; }

 private:
  friend struct XFileLayout;
  uint64_t position_ = 0;  // 0x20
  uint8_t unused_28[0x38] = {};
  vfs::File* file_;  // 0x60, owned
};

}  // namespace ziv::system
