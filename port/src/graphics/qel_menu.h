// The graphics screen inside the game's own UI: a patched copy of the UI archive, built once from the game's
// archive and a patch carried by the title's build, served as d:\DATA\ui.AST; and the process-wide flags and guest
// block through which the UI calls (qel_calls.h) answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace ziv {
class Runtime;
}
namespace ziv::memory {
class Memory;
}

namespace aerolith::graphics {

// One row of a patch's segment table: bytes of the game's archive, or (source offset 0xFFFFFFFF) of the patch data.
struct UiPatchSegment {
  uint32_t source_offset;
  uint32_t length;
  uint32_t patch_offset;
};
inline constexpr uint32_t kUiPatchFromPatchData = 0xFFFFFFFF;

// A patch made against exactly one game archive: the archive's size and digest, the output's size and digest
// (32 lower-case hexadecimal characters of ziv::hash_file), the segments in output order and the patch data.
struct UiArchivePatch {
  uint64_t input_size;
  uint64_t output_size;
  std::string_view input_digest;
  std::string_view output_digest;
  std::span<const UiPatchSegment> segments;
  std::span<const uint8_t> patch_data;
};

// The patch the title's build carries (defined with the title's generated code).
const UiArchivePatch& TitleUiArchivePatch();

// Process-wide state set once at launch, before any guest thread runs, and read by the UI calls.
struct QelMenuState {
  bool installed = false;          // device, link and final check succeeded: the UI hooks act
  bool costume_archives = false;   // the costume archives are served: the costume natives are registered
  uint32_t return_buffer = 0;      // guest address of the 4096-byte block string answers are copied to
};
QelMenuState& QelMenu();

// A block of the guest's system heap (4 KiB pages, read and write), or 0 when none is left.
uint32_t SystemHeapAlloc(ziv::memory::Memory& memory, uint32_t size, uint32_t alignment);

// True when the file opens for reading and begins with the archive magic "BGFA".
bool IsUiArchiveFile(const std::filesystem::path& path);

enum class UiArchiveBuild {
  kBuilt,       // written as <output>.pending, checked and moved onto the output
  kUpToDate,    // the output's digest already matched: nothing was written
  kFailed,      // nothing moved into place; at most the .pending file is left
};
// Builds the patched archive at `output` from the game's archive at `input` (whose digest the caller has checked).
UiArchiveBuild BuildPatchedUiArchive(const UiArchivePatch& patch, const std::filesystem::path& input,
                                     const std::filesystem::path& output);
// Hands the output's segments in order to `write`; false at the first segment that lies outside its source, when
// `write` fails, or when the total is not the patch's output size (what was written stays written).
bool AssemblePatchedUiArchive(const UiArchivePatch& patch, std::span<const uint8_t> input,
                              const std::function<bool(std::span<const uint8_t>)>& write);

// At launch in native renderer mode: builds (or finds) the patched archive, serves it as d:\DATA\ui.AST (with the
// costume archives as ui.AST and text.AST when both are present), reserves the guest return block and sets the
// flags. Failures are logged or silent; the game then keeps its own archive.
void InstallNativeQelMenu(ziv::Runtime* runtime);
// The same with an explicit patch and folder for the output (LOCALAPPDATA's stand-in).
void InstallNativeQelMenu(ziv::Runtime* runtime, const UiArchivePatch& patch, const std::filesystem::path& user_folder);

}  // namespace aerolith::graphics
