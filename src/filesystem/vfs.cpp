/*
 * Turns guest paths into host paths. The registering methods fill three maps under one mutex, and
 * CanonicalLocked reduces a guest path to the key under which overrides are both stored and looked
 * up. ResolvePath takes what it needs from the maps under the lock, then walks the host folders
 * without it, one component at a time.
 */
#include "filesystem/vfs.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace ziv::vfs {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// The entry of folder whose name matches component: the exact name when it exists, else the first whose name
// differs only in case, else the exact name (a path that does not exist yet).
std::filesystem::path MatchComponent(const std::filesystem::path& folder, const std::string& component) {
  std::error_code ec;
  std::filesystem::path exact = folder / component;
  // symlink_status does not follow the last link, so a dangling link still counts as an existing
  // entry.
  if (std::filesystem::exists(std::filesystem::symlink_status(exact, ec))) return exact;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (EqualsIgnoreCase(entry.path().filename().string(), component)) return entry.path();
  }
  return exact;
}

}  // namespace

void VirtualFileSystem::RegisterDevice(std::string_view name, std::filesystem::path host_root) {
  std::lock_guard lock(mutex_);
  devices_[Lower(name)] = std::move(host_root);
}

void VirtualFileSystem::RegisterSymbolicLink(std::string_view name, std::string_view target_device) {
  std::lock_guard lock(mutex_);
  links_[Lower(name)] = Lower(target_device);
}

void VirtualFileSystem::RegisterFileOverride(std::string_view guest_path, std::filesystem::path host_file) {
  std::lock_guard lock(mutex_);
  const std::string key = CanonicalLocked(guest_path, nullptr);
  // A path without a device, or with "..", has an empty key and is not stored, so erasing an empty
  // key in UnregisterFileOverride removes nothing.
  if (!key.empty()) overrides_[key] = std::move(host_file);
}

void VirtualFileSystem::UnregisterFileOverride(std::string_view guest_path) {
  std::lock_guard lock(mutex_);
  overrides_.erase(CanonicalLocked(guest_path, nullptr));
}

void VirtualFileSystem::Clear() {
  std::lock_guard lock(mutex_);
  devices_.clear();
  links_.clear();
  overrides_.clear();
}

std::string VirtualFileSystem::CanonicalLocked(std::string_view guest_path, std::vector<std::string>* components) const {
  size_t colon = guest_path.find(':');
  if (colon == std::string_view::npos) return {};
  std::string device = Lower(guest_path.substr(0, colon + 1));
  std::string_view rest = guest_path.substr(colon + 1);
  // Links may chain; a loop ends on a name that is no device.
  for (int hops = 0; hops < 8; ++hops) {
    auto link = links_.find(device);
    if (link == links_.end()) break;
    device = link->second;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  // The bound includes the size: an empty rest, or one ending in a separator, gives a last empty
  // part that is dropped. "game:\Data\.\A.bin" gives the parts "Data" and "A.bin" and the key
  // "game:\data\a.bin".
  while (start <= rest.size()) {
    size_t end = rest.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    if (part == "..") return {};
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  std::string key = device;
  for (const auto& part : parts) key += "\\" + Lower(part);
  // The parts keep the guest's spelling, which becomes the host name when a file does not exist
  // yet.
  if (components) *components = std::move(parts);
  return key;
}

std::optional<std::filesystem::path> VirtualFileSystem::ResolvePath(std::string_view guest_path) const {
  std::vector<std::string> components;
  std::filesystem::path root;
  {
    std::lock_guard lock(mutex_);
    const std::string key = CanonicalLocked(guest_path, &components);
    if (key.empty()) return std::nullopt;
    const std::string device = key.substr(0, key.find(':') + 1);
    auto it = devices_.find(device);
    if (it == devices_.end()) return std::nullopt;
    // Checked after the device, so an override has no effect while its device is not mounted.
    if (auto override_it = overrides_.find(key); override_it != overrides_.end()) return override_it->second;
    root = it->second;
  }
  std::filesystem::path host = root;
  // Each step searches the folder the previous step matched. With no components the device's root
  // itself is the result.
  for (const auto& component : components) host = MatchComponent(host, component);
  return host;
}

}  // namespace ziv::vfs
