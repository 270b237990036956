// The guest's view of files: devices ("game:", "d:" ...) mounted on host folders, and symbolic links between
// device names. Guest paths use "\" and are case-insensitive; host folders are searched accordingly.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ziv::vfs {

class VirtualFileSystem {
 public:
  // Device names end in ':' ("game:"); matching ignores case. A later mount of the same name replaces the earlier.
  void RegisterDevice(std::string_view name, std::filesystem::path host_root);
  void RegisterSymbolicLink(std::string_view name, std::string_view target_device);
  // Serves one guest file from another host file: a path that resolves (links followed, case ignored) to the
  // override's guest path gives host_file instead. Only that exact path is replaced, not others of the same name.
  void RegisterFileOverride(std::string_view guest_path, std::filesystem::path host_file);
  void UnregisterFileOverride(std::string_view guest_path);
  void Clear();

  // The host path of a guest path on a mounted device, or none: no device, an unknown device, or a path that would
  // leave its device ("..").
  std::optional<std::filesystem::path> ResolvePath(std::string_view guest_path) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::filesystem::path> devices_;  // lower-case name -> host root
  std::map<std::string, std::string> links_;              // lower-case name -> lower-case device
  std::map<std::string, std::filesystem::path> overrides_;  // canonical guest path -> host file

  // "device:\part\part" in lower case with links followed and "." and empty parts dropped; empty for a path that
  // has no device or leaves it. Called with the mutex held.
  std::string CanonicalLocked(std::string_view guest_path, std::vector<std::string>* components) const;
};

}  // namespace ziv::vfs
