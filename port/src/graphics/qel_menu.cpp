/*
 * Serves the game a patched copy of its UI archive and leaves the archive on disk as it was.
 * InstallNativeQelMenu accepts one known archive by digest, has BuildPatchedUiArchive find or
 * assemble the copy, and then points the virtual file system at it. A build goes through a pending
 * file, which is hashed before it takes the final name. The process-wide state behind QelMenu() is
 * filled in along the way, with installed set last, so code that finds it true also finds the
 * return buffer and the costume flag in place.
 */
#include "graphics/qel_menu.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "base/logging.h"
#include "filesystem/atomic_file.h"
#include "filesystem/filesystem.h"
#include "filesystem/hash_file.h"
#include "filesystem/regular_file.h"
#include "graphics/texture_mods/costume_slots.h"
#include "memory/heap.h"
#include "runtime/runtime.h"

namespace aerolith::graphics {

// The one state object is created on the first call and handed out by reference, so the
// installer's writes are what later callers read.
QelMenuState& QelMenu() {
  static QelMenuState state;
  return state;
}

uint32_t SystemHeapAlloc(ziv::memory::Memory& memory, uint32_t size, uint32_t alignment) {
  ziv::memory::BaseHeap* heap = memory.LookupHeapByType(false, 0x1000);
  uint32_t address = 0;
  // Above the first 64 KiB, so that no block is ever at guest address 0.
  if (!heap || !heap->AllocRange(0x10000, 0x3FFFFFFF, size, alignment,
                                 ziv::memory::kMemoryAllocationReserve | ziv::memory::kMemoryAllocationCommit,
                                 ziv::memory::kMemoryProtectRead | ziv::memory::kMemoryProtectWrite, false, &address)) {
    return 0;
  }
  return address;
}

bool IsUiArchiveFile(const std::filesystem::path& path) {
  std::ifstream stream;
  if (ziv::filesystem::OpenRegularFile(path, stream) != ziv::filesystem::ReadOpenResult::kOpened) return false;
  char magic[4];
  stream.read(magic, 4);
  // The count is tested first, so a file of fewer than four bytes is refused before the partly
  // filled buffer is compared.
  return stream.gcount() == 4 && std::string_view(magic, 4) == "BGFA";
}

bool AssemblePatchedUiArchive(const UiArchivePatch& patch, std::span<const uint8_t> input,
                              const std::function<bool(std::span<const uint8_t>)>& write) {
  uint64_t total = 0;
  for (const UiPatchSegment& segment : patch.segments) {
    std::span<const uint8_t> bytes;
    if (segment.source_offset == kUiPatchFromPatchData) {
      // The sum is made in 64 bits because both fields have 32: offset 0xFFFFFFF0 with length 0x20
      // gives 0x100000010 and is refused, where a 32-bit sum would wrap to 0x10 and pass.
      if (uint64_t(segment.patch_offset) + segment.length > patch.patch_data.size()) return false;
      bytes = patch.patch_data.subspan(segment.patch_offset, segment.length);
    } else {
      if (uint64_t(segment.source_offset) + segment.length > input.size()) return false;
      bytes = input.subspan(segment.source_offset, segment.length);
    }
    if (!write(bytes)) return false;
    total += segment.length;
  }
  // The size is known only after the last segment has been written, so a caller must not use the
  // output before this returns true.
  return total == patch.output_size;
}

UiArchiveBuild BuildPatchedUiArchive(const UiArchivePatch& patch, const std::filesystem::path& input,
                                     const std::filesystem::path& output) {
  // An empty digest never counts as a match, so the build goes ahead in that case.
  const std::string existing = ziv::hash_file(output);
  if (!existing.empty() && existing == patch.output_digest) return UiArchiveBuild::kUpToDate;
  // The buffer takes its size from the patch, not from the file. A shorter file fails the count
  // below, and a longer one would be read only up to this size, which is why the caller compares
  // the digest first.
  std::vector<uint8_t> archive(size_t(patch.input_size));
  {
    std::ifstream stream;
    if (ziv::filesystem::OpenRegularFile(input, stream) != ziv::filesystem::ReadOpenResult::kOpened) {
      return UiArchiveBuild::kFailed;
    }
    stream.read(reinterpret_cast<char*>(archive.data()), std::streamsize(archive.size()));
    if (stream.gcount() != std::streamsize(archive.size())) return UiArchiveBuild::kFailed;
  }
  // The suffix is appended to the whole name, giving ui.AST.pending in the same folder, so the
  // rename below stays within one directory.
  std::filesystem::path pending = output;
  pending += ".pending";
  {
    // A failed build leaves the pending file as it is, never a new ui.AST; the next run builds again.
    std::ofstream stream(pending, std::ios::binary | std::ios::trunc);
    // Returning the stream's state stops the assembly at the first failed write, for example on a
    // full disk.
    const bool assembled = AssemblePatchedUiArchive(patch, archive, [&](std::span<const uint8_t> bytes) {
      stream.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
      return bool(stream);
    });
    // Closing flushes the buffered bytes and records a failure in the stream, so it has to come
    // before the test. The hash and the rename below also need the file complete and closed.
    stream.close();
    if (!stream || !assembled) return UiArchiveBuild::kFailed;
  }
  // Hashes what actually reached the disk, so a wrong segment table is caught here even when the
  // total size is right.
  if (ziv::hash_file(pending) != patch.output_digest) return UiArchiveBuild::kFailed;
  std::error_code ec;
  std::filesystem::rename(pending, output, ec);
  if (ec) return UiArchiveBuild::kFailed;
  return UiArchiveBuild::kBuilt;
}

void InstallNativeQelMenu(ziv::Runtime* runtime) {
  InstallNativeQelMenu(runtime, TitleUiArchivePatch(), ziv::filesystem::GetUserFolder());
}

// Every early return leaves QelMenuState::installed false, which keeps the UI hooks from acting.
void InstallNativeQelMenu(ziv::Runtime* runtime, const UiArchivePatch& patch,
                          const std::filesystem::path& user_folder) {
  if (!runtime) return;
  ziv::vfs::VirtualFileSystem& vfs = runtime->file_system();
  const std::optional<std::filesystem::path> game_archive = vfs.ResolvePath("d:\\DATA\\ui.AST");
  std::error_code ec;
  // The patch's segments are offsets into one exact archive, so any other digest ends the
  // installation before a byte is assembled.
  if (!game_archive || !std::filesystem::is_regular_file(*game_archive, ec) ||
      ziv::hash_file(*game_archive) != patch.input_digest) {
    ZIV_WARN(ziv::log::core(), "native QEL menu: unknown UI archive; original preserved");
    return;
  }
  if (user_folder.empty()) return;
  // The folder is named after the output's digest, so patches with different outputs never
  // overwrite each other's archive.
  const std::filesystem::path folder = user_folder / "Aerolith" / "native_qel" / std::string(patch.output_digest);
  std::filesystem::create_directories(folder, ec);
  if (ec) return;
  const std::filesystem::path output = folder / "ui.AST";
  if (BuildPatchedUiArchive(patch, *game_archive, output) == UiArchiveBuild::kFailed) return;

  std::filesystem::path ui_path = output, text_path;
  const std::filesystem::path game_folder = game_archive->parent_path();
  // The costume archives are used only as a pair; one alone is ignored. The build above must
  // succeed even when the pair then takes the place of its output.
  if (IsUiArchiveFile(game_folder / "ui_costumes.AST") && IsUiArchiveFile(game_folder / "text_costumes.AST")) {
    ui_path = game_folder / "ui_costumes.AST";
    text_path = game_folder / "text_costumes.AST";
  }
  // The game's DATA folder stays as it is; only the two root files are served from elsewhere.
  vfs.RegisterFileOverride("d:\\DATA\\ui.AST", ui_path);
  if (!text_path.empty()) vfs.RegisterFileOverride("d:\\DATA\\text.AST", text_path);

  const uint32_t buffer = SystemHeapAlloc(runtime->memory(), 4096, 32);
  if (buffer == 0) return;
  QelMenu().return_buffer = buffer;
  // Resolves the guest path again to prove that the override is in effect. If another file comes
  // back, both overrides are withdrawn.
  const std::optional<std::filesystem::path> served = vfs.ResolvePath("d:\\DATA\\ui.AST");
  if (!served || *served != ui_path) {
    vfs.UnregisterFileOverride("d:\\DATA\\ui.AST");
    vfs.UnregisterFileOverride("d:\\DATA\\text.AST");
    return;
  }
  QelMenu().costume_archives = !text_path.empty();
  // The saved slot is restored before installed is set, so the hooks start with the player's
  // selection in place.
  if (QelMenu().costume_archives) texture_mods::LoadSelectedCostume();
  QelMenu().installed = true;
  ZIV_INFO(ziv::log::core(),
           "native QEL menu: installed original Pause/Toggle assets, ui_override={} source_unchanged=true "
           "overlay=false costumes={}",
           ui_path.string(), QelMenu().costume_archives);
}

}  // namespace aerolith::graphics
