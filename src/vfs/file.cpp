/*
 * Stops the build if entry_ moves, and defines File's virtual destructor out of line.
 */
#include "vfs/file.h"

#include <cstddef>

namespace ziv::vfs {

struct FileLayout {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  static_assert(offsetof(File, entry_) == 0x10);
#pragma GCC diagnostic pop
};

File::~File() = default;

}  // namespace ziv::vfs
