// A node of the guest's file system tree. Host code of the port reads the name at byte 0x20, so the layout is
// fixed (asserted in entry.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace ziv::vfs {

class Entry {
 public:
  Entry(Entry* parent, std::string name, uint32_t attributes = 0);
  virtual ~Entry();

  Entry* parent() const { return parent_; }
  uint32_t attributes() const { return attributes_; }
  const std::string& name() const { return name_; }
  // The path from the root, parts joined with "\".
  std::string path() const;

 private:
  friend struct EntryLayout;
  void* device_ = nullptr;  // the device that holds the entry (none yet)
  Entry* parent_;
  uint32_t attributes_;
  std::string name_;
};

}  // namespace ziv::vfs
