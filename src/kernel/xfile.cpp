/*
 * Takes the open file over from its unique_ptr and deletes it with the object; the member itself
 * is a raw pointer.
 */
#include "kernel/xfile.h"

#include <cstddef>

namespace ziv::system {

struct XFileLayout {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  static_assert(offsetof(XFile, file_) == 0x60);
#pragma GCC diagnostic pop
};

XFile::XFile(KernelState* kernel_state, std::unique_ptr<vfs::File> file)
    : XObject(kernel_state, Type::kFile), file_(file.release()) {}

XFile::~XFile() { delete file_; }

}  // namespace ziv::system
