/*
 * Builds a path recursively from the root's bare name down, and checks name_'s offset at compile
 * time.
 */
#include "vfs/entry.h"

#include <cstddef>

namespace ziv::vfs {

struct EntryLayout {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  // With 8-byte pointers: vtable, device_ and parent_ 24, attributes_ 4, padding 4.
  static_assert(offsetof(Entry, name_) == 0x20);
#pragma GCC diagnostic pop
};

Entry::Entry(Entry* parent, std::string name, uint32_t attributes)
    : parent_(parent), attributes_(attributes), name_(std::move(name)) {}

Entry::~Entry() = default;

std::string Entry::path() const {
  if (!parent_) return name_;
  return parent_->path() + "\\" + name_;
}

}  // namespace ziv::vfs
