/*
 * Ties guest shader objects to captures of their containers, so that a draw gets from an object
 * address to a key, usage masks and DXIL. Objects come in by two paths: RunCreateShader wraps two
 * guest create functions, and draw-time registration probes objects that are still unknown. A
 * recognised shader on either path is offered to runtime translation and stored by RegisterLocked
 * under the registry mutex. The pre-shader library is loaded once, indexed by hashes and only read
 * afterwards. A generation counter lets a draw reuse its last answer without the mutex.
 */
#include "native_renderer/shaders/shader_registry.h"

#include <fmt/format.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "base/fault_free_read.h"
#include "base/logging.h"
#include "cvar/cvar.h"
#include "filesystem/filesystem.h"
#include "filesystem/regular_file.h"
#include "native_renderer/front_end/native_bridge.h"
#include "native_renderer/shaders/shader_translator.h"

// The library is loaded once, at its first use, so a later change of this flag has no effect
// before a restart.
ZIV_DEFINE_FLAG_BOOL(kx_native_preshaders, true, "Aerolith Native",
                     "Use the pre-translated shader library (aerolith_shaders.kxsl, made from your game by "
                     "tools/shaders/make_preshaders.py): shaders are recognised by their original containers and "
                     "their DXIL comes from the library")
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
ZIV_DEFINE_FLAG_STRING(kx_native_preshaders_path, "", "Aerolith Native",
                       "Pre-shader library file; default: aerolith_shaders.kxsl next to the executable, then "
                       "<repo>/artifacts/shaders/")
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
ZIV_DEFINE_FLAG_STRING(kx_native_dump_shader_dir, "", "Aerolith Native",
                       "Write every shader container seen by the XDK CreateShader hooks to <dir>/<hash>.<vs|ps>.bin "
                       "(input for tools/shaders/extract_shaders.py); containers the pre-shader library does not "
                       "recognise go to <dir>/unmatched")
    .lifecycle(ziv::cvar::Lifecycle::kRestart);

PPC_EXTERN_FUNC(sub_820F5148_original);
PPC_EXTERN_FUNC(sub_820F4D90_original);

namespace aerolith::native {

using graphics::guest::ShaderCapture;

namespace {

constexpr uint8_t kMagic[3] = {0x10, 0x2A, 0x11};
// One past the last guest address; it needs 64 bits, as do the sums compared with it.
constexpr uint64_t kGuestSpace = uint64_t(1) << 32;
constexpr size_t kLibraryHeader = 24;
constexpr uint32_t kMaxLibraryFile = 0x10000000;
constexpr uint32_t kMaxLibraryEntries = 16384;
constexpr uint32_t kMaxDxil = 0x1000000;
constexpr char kInstanceData[] = "instance_data";  // with its zero byte: 14 bytes

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t Le32(const uint8_t* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }
uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p + 4)) << 32 | Le32(p); }

// The hash starts after the first 12 bytes, so containers that differ only in flags or declared
// sizes still meet. The length goes into the top byte to set apart hashes taken over different
// lengths; it is at most 64 and fits.
uint64_t BodyHash(const uint8_t* container, uint64_t n) {
  return PreShaderFnv1a64(container + 12, size_t(n)) ^ (n << 56);
}

// ---- Guest reads ----
// Guest data may point anywhere: every read is a copy that fails instead of faulting.
bool ReadGuest(const uint8_t* base, uint32_t address, size_t size, void* out) {
  // The sum is made in 64 bits. Four bytes at 0xFFFFFFFC end exactly at the limit and pass; five
  // would run past it and fail.
  if (!base || uint64_t(address) + size > kGuestSpace) return false;
  return ziv::ReadWithoutFault(out, base + address, size);
}
bool GuestMagicAt(const uint8_t* base, uint32_t address) {
  uint8_t magic[3];
  return ReadGuest(base, address, 3, magic) && std::memcmp(magic, kMagic, 3) == 0;
}
// The size of the whole container at a guest address, or 0.
uint32_t GuestContainerSize(const uint8_t* base, uint32_t address) {
  uint8_t header[12];
  if (!ReadGuest(base, address, sizeof(header), header)) return 0;
  // Only the 12-byte header has been read by now. The size is plausible and fits the address
  // space, but copying the rest can still fail.
  return WholeContainerSize(header, kGuestSpace - address);
}
uint32_t GuestBe32(const uint8_t* base, uint32_t address) {
  uint8_t word[4];
  // A failed read looks the same as a stored zero, which is good enough for the log line that uses
  // this.
  return ReadGuest(base, address, 4, word) ? Be32(word) : 0;
}
// The bytes a library comparison may look at from a guest address: as many as the longest library container
// (and at least the whole container there), fewer when they cannot all be read.
std::vector<uint8_t> GuestProbeBytes(const uint8_t* base, uint32_t address, size_t longest) {
  const uint64_t room = kGuestSpace - address;
  const uint32_t whole = GuestContainerSize(base, address);
  // Tries the longest length first and then falls back. With a longest library container of 5000
  // bytes and a guest container of 800, it tries 5000, 800 and 12; an unknown size of 0 skips the
  // middle step.
  for (uint64_t want :
       {std::min<uint64_t>(std::max<uint64_t>(longest, whole), room), uint64_t(whole), std::min<uint64_t>(12, room)}) {
    std::vector<uint8_t> bytes(want);
    if (want && ReadGuest(base, address, want, bytes.data())) return bytes;
  }
  return {};
}

// Takes over the container bytes and scans that copy, so later guest writes cannot affect the
// masks. The result is shared as const, so holders can read it without the registry mutex.
std::shared_ptr<const ShaderCapture> MakeCapture(uint64_t key, uint8_t vertex, uint8_t instance_data,
                                                 std::vector<uint8_t> container) {
  auto capture = std::make_shared<ShaderCapture>();
  capture->key = key;
  capture->vertex = vertex;
  capture->instance_data = instance_data;
  capture->container = std::move(container);
  const TextureFetchScan textures = ScanTextureFetchMask(capture->container.data(), capture->container.size());
  // A mask of 0 can mean no textures or a failed scan; the flag set next tells them apart.
  capture->texture_mask = textures.mask;
  capture->texture_mask_valid = textures.valid ? 1 : 0;
  if (IsUsedConstantMaskEnabled()) {
    const ConstantMaskScan constants = ScanConstantMask(capture->container.data(), capture->container.size());
    capture->constant_mask = constants.mask;
    capture->constant_mask_valid = constants.valid;
    capture->constant_mask_relative = constants.relative;
  }
  return capture;
}

// Legacy capture of the guest container at `address`, keyed by its XXH3-64.
bool CaptureShaderContainer(const uint8_t* base, uint32_t address, ShaderRegistryEntry& entry) {
  if (address == 0 || address > 0xFFFFFEF4) return false;
  const uint32_t size = GuestContainerSize(base, address);
  if (size == 0) return false;
  std::vector<uint8_t> bytes(size);
  if (!ReadGuest(base, address, size, bytes.data())) return false;
  // The low bit of the fourth byte holds the stage: 1 for vertex, 0 for pixel.
  const uint8_t vertex = bytes[3] & 1;
  const uint8_t instance = vertex && HasInstanceData(bytes.data(), size) ? 1 : 0;
  // The key covers the whole container, header included, and must be computed before the bytes are
  // moved into the capture below.
  const uint64_t key = XXH3_64bits(bytes.data(), size);
  entry.key = key;
  entry.vertex = vertex;
  entry.instance_data = instance;
  entry.match = ShaderMatch::kNone;
  entry.capture = MakeCapture(key, vertex, instance, std::move(bytes));
  return true;
}

ShaderRegistryEntry EntryFromLibrary(const PreShaderEntry& library_entry, uint32_t match) {
  ShaderRegistryEntry entry;
  entry.key = library_entry.key;
  entry.vertex = library_entry.vertex;
  entry.instance_data = library_entry.instance_data;
  // The mask keeps the value within the four slots of match_counts.
  entry.match = ShaderMatch(match & 3);
  // The capture gets the library's container, not the guest's bytes. After a body or microcode
  // match the guest header may differ, and this keeps key and container consistent.
  entry.capture =
      MakeCapture(library_entry.key, library_entry.vertex, library_entry.instance_data, library_entry.container);
  return entry;
}

// ---- Library ----
const PreShaderLibraryState& Library() {
  // Initialising a function-local static is thread-safe, so the file is read once even when
  // several threads ask first.
  static const std::unique_ptr<PreShaderLibraryState> state = LoadPreShaderLibrary(
      FLAGS_kx_native_preshaders, FLAGS_kx_native_preshaders_path_storage_(), ziv::filesystem::GetExecutableFolder());
  return *state;
}

// ---- Registry state ----
struct Registry {
  // Guards the members below it. Functions with Locked in their name expect it to be held already,
  // and the mutex is not recursive.
  std::mutex mutex;
  std::unordered_map<uint32_t, ShaderRegistryEntry> shaders;
  std::unordered_set<uint32_t> rejected;
  std::array<uint32_t, 4> match_counts{};
  std::unordered_map<std::string, uint32_t> source_counts;
};
// Moved on (under the registry's mutex) at every change of its shaders or rejected objects: a lookup's answer kept at
// one generation still holds while the generation is the same. Read at every draw without the lock, so alone on its
// line (the lock's own line moves between the threads that take it) and constant-initialised (no guard to test).
struct alignas(64) Generation {
  std::atomic<uint64_t> value{1};
};
constinit Generation g_generation;

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// What has been dumped so far. Each set has its own mutex, so create hooks can dump without
// holding the registry's.
struct DumpState {
  std::once_flag folder_once;
  std::string folder;
  std::mutex keys_mutex;
  std::unordered_set<uint64_t> keys;
  std::mutex unmatched_mutex;
  std::unordered_set<uint32_t> unmatched;
};
// Held by pointer because a once_flag and mutexes cannot be assigned: a reset replaces the whole
// object.
std::unique_ptr<DumpState>& DumpSlot() {
  static std::unique_ptr<DumpState> state = std::make_unique<DumpState>();
  return state;
}
DumpState& Dumps() { return *DumpSlot(); }
const std::string& DumpFolder() {
  DumpState& d = Dumps();
  // The flag is read at the first dump attempt, and the folder then stays the same until the state
  // is replaced.
  std::call_once(d.folder_once, [&] { d.folder = FLAGS_kx_native_dump_shader_dir_storage_(); });
  return d.folder;
}

void WriteDumpFile(const std::filesystem::path& folder, const std::string& name, const uint8_t* bytes, size_t length) {
  std::error_code error;
  // The error_code overload does not throw on failure; a folder that could not be made shows up as
  // a file that does not open, and the dump is skipped.
  std::filesystem::create_directories(folder, error);
  std::ofstream file(folder / name, std::ios::binary | std::ios::trunc);
  if (!file) return;
  file.write(reinterpret_cast<const char*>(bytes), std::streamsize(length));
}

void DumpShaderContainer(const uint8_t* base, uint32_t address, const ShaderRegistryEntry& entry) {
  const std::string& folder = DumpFolder();
  if (folder.empty()) return;
  {
    DumpState& d = Dumps();
    std::lock_guard lock(d.keys_mutex);
    // The key is noted before the file is written, so a failed write is not tried again.
    if (!d.keys.insert(entry.key).second) return;
  }
  const std::string name = fmt::format("{:016X}.{}.bin", entry.key, entry.vertex ? "vs" : "ps");
  if (const PreShaderLibrary* library = GetPreShaderLibrary()) {
    // When the library knows the key, its own copy is written and guest memory is not read.
    if (const PreShaderEntry* found = library->Find(entry.key, entry.vertex != 0)) {
      WriteDumpFile(folder, name, found->container.data(), found->container.size());
      return;
    }
  }
  // 0xFFFFFFF4 is the last address with room for the 12-byte container header.
  if (!base || address >= 0xFFFFFFF5) return;
  const uint32_t size = GuestContainerSize(base, address);
  std::vector<uint8_t> bytes(size);
  if (size && ReadGuest(base, address, size, bytes.data())) WriteDumpFile(folder, name, bytes.data(), size);
}

void DumpUnmatchedContainer(const uint8_t* base, uint32_t address, const char* tag) {
  const std::string& folder = DumpFolder();
  if (folder.empty() || address == 0 || address > 0xFFFFFEF0 || !GuestMagicAt(base, address)) return;
  {
    DumpState& d = Dumps();
    std::lock_guard lock(d.unmatched_mutex);
    // Addresses are the identity here because there is no key, so another container later placed
    // at the same address is not written. The size test stops the set from growing without end.
    if (d.unmatched.size() > 4096 || !d.unmatched.insert(address).second) return;
  }
  const uint32_t whole = GuestContainerSize(base, address);
  // With no valid size in the header, up to 4096 bytes are kept, cut off at the end of the guest
  // address space.
  const uint64_t length = std::min<uint64_t>(whole ? whole : 4096, kGuestSpace - address);
  std::vector<uint8_t> bytes(length);
  if (!ReadGuest(base, address, length, bytes.data())) return;
  WriteDumpFile(std::filesystem::path(folder) / "unmatched", fmt::format("{}_{:08X}.bin", tag, address), bytes.data(),
                bytes.size());
}

// Makes sure DXIL will exist for the entry: a shader the library cannot serve goes to runtime translation, which
// queues each shader once.
void QueueRuntimeTranslation(const uint8_t* base, uint32_t address, const ShaderRegistryEntry& entry) {
  const PreShaderLibrary* library = GetPreShaderLibrary();
  const PreShaderEntry* found = library ? library->Find(entry.key, entry.vertex != 0) : nullptr;
  // In the raster profile a library entry can exist and still be unusable. It then goes on to
  // translation, using the container stored in the library.
  if (found && (IsDxrShaderProfile() || IsRasterUsableDxil(found->dxil.data(), found->dxil.size()))) return;
  if (!RuntimeShaders::Get().Available()) return;
  if (found) {
    RuntimeShaders::Get().Request(entry.key, entry.vertex != 0, found->container.data(), found->container.size());
    return;
  }
  // From here on the library does not know the shader, so its container has to be read from the
  // guest again.
  if (!base || address >= 0xFFFFFFF5) return;
  const uint32_t size = GuestContainerSize(base, address);
  std::vector<uint8_t> bytes(size);
  if (size == 0 || !ReadGuest(base, address, size, bytes.data())) return;
  RuntimeShaders::Get().Request(entry.key, entry.vertex != 0, bytes.data(), bytes.size());
}

// The caller holds the registry mutex.
void RegisterLocked(Registry& r, uint32_t object, const ShaderRegistryEntry& entry, const std::string& source) {
  // Assignment replaces an earlier entry, as the guest may reuse an object address for a new
  // shader.
  r.shaders[object] = entry;
  // Keeps an object from being registered and rejected at once.
  r.rejected.erase(object);
  g_generation.value.fetch_add(1, std::memory_order_release);
  const uint32_t n = ++r.match_counts[uint32_t(entry.match) & 3];
  const uint32_t m = ++r.source_counts[source];
  // Logs the first four registrations of each match kind and then every 64th, so that many shaders
  // do not flood the log.
  if (n < 5 || n % 64 == 0) {
    ZIV_INFO(ziv::log::core(),
             "shader {:08X} = {:016X}.{} ({}, {} match; exact {} body {} microcode {} legacy {}; {} registered via "
             "this source)",
             object, entry.key, entry.vertex ? "vs" : "ps", source, ShaderMatchName(entry.match), r.match_counts[1],
             r.match_counts[2], r.match_counts[3], r.match_counts[0], m);
  }
}

void RunCreateShader(PPCContext& ctx, uint8_t* base, const char* role, PPCFunc* kept) {
  // In the PowerPC calling convention r3 carries the first argument and also the return value, so
  // the container address must be saved before the call replaces it with the object.
  const uint32_t address = ctx.r3.u32;
  ShaderRegistryEntry entry;
  // The capture is taken before the guest function runs, so it holds the container as it was
  // passed in.
  const bool captured = address != 0 && address <= 0xFFFFFEF0 && GuestMagicAt(base, address) &&
                        CaptureShaderContainer(base, address, entry);
  // The guest's own function runs whether or not the capture worked.
  kept(ctx, base);
  const uint32_t object = ctx.r3.u32;
  RecordHookCall(role, address, object);
  // No object came back, so there is nothing to register and the capture is dropped.
  if (object == 0) return;
  Registry& r = TheRegistry();
  if (captured) {
    // Dumping and queueing happen before the registry mutex is taken, so file writes on this path
    // do not hold up draws.
    DumpShaderContainer(base, address, entry);
    QueueRuntimeTranslation(base, address, entry);
    std::lock_guard lock(r.mutex);
    RegisterLocked(r, object, entry, role);
    return;
  }
  LogCaptureAnomalyOnce("CreateShader container not recognised", address);
  DumpUnmatchedContainer(base, address, "create");
  std::lock_guard lock(r.mutex);
  // The address may have belonged to an earlier shader. Forgetting both records prevents a draw
  // from using the old one and lets draw-time registration probe the new object.
  r.shaders.erase(object);
  r.rejected.erase(object);
  g_generation.value.fetch_add(1, std::memory_order_release);
}

// Returns a shared owner, so the capture outlives a later replacement of its registry entry.
std::shared_ptr<const ShaderCapture> FindCaptureLocked(const Registry& r, uint32_t object) {
  auto it = r.shaders.find(object);
  return it == r.shaders.end() ? nullptr : it->second.capture;
}

// Whether draw-time registration leaves the object as it is: registered, rejected or never registrable.
bool SettledLocked(const Registry& r, uint32_t object) {
  // 0xFFFFFB88 is the highest object address whose second probe, at +872, still reaches no further
  // than 0xFFFFFEF0.
  return object == 0 || object > 0xFFFFFB88 || r.shaders.count(object) || r.rejected.count(object);
}

// Draw-time registration of one object; the caller holds the registry mutex.
void RegisterInlineLocked(Registry& r, uint8_t* base, uint32_t object, bool vertex) {
  if (SettledLocked(r, object)) return;
  const PreShaderLibrary* library = GetPreShaderLibrary();
  // Looks for a container at two places inside the object. With a library this pass accepts only
  // shaders the library knows; without one it captures the guest bytes directly.
  for (uint32_t offset : {40u, 872u}) {
    const uint32_t c = object + offset;
    if (c > 0xFFFFFEF0 || !GuestMagicAt(base, c)) continue;
    std::optional<ShaderRegistryEntry> candidate;
    if (library) {
      const std::vector<uint8_t> bytes = GuestProbeBytes(base, c, library->max_container_size());
      uint32_t match = 0;
      const PreShaderEntry* found = library->FindByContainer(bytes.data(), bytes.size(), &match);
      // The microcode comparison is the weaker test, ignoring the header, and is tried only when
      // the container and body comparisons fail.
      if (!found) found = library->FindByMicrocode(bytes.data(), bytes.size(), vertex, &match);
      if (found) candidate = EntryFromLibrary(*found, match);
    } else {
      ShaderRegistryEntry legacy;
      if (CaptureShaderContainer(base, c, legacy)) candidate = std::move(legacy);
    }
    // A container of the other stage is passed over, and the search moves on to the next offset.
    if (candidate && candidate->vertex == uint8_t(vertex)) {
      QueueRuntimeTranslation(base, c, *candidate);
      RegisterLocked(r, object, *candidate, "draw-time");
      return;
    }
  }
  // The second pass takes a whole container that the library did not recognise and keys it by its
  // own hash, leaving its DXIL to runtime translation.
  for (uint32_t offset : {40u, 872u}) {
    const uint32_t c = object + offset;
    ShaderRegistryEntry entry;
    if (GuestMagicAt(base, c) && CaptureShaderContainer(base, c, entry)) {
      DumpShaderContainer(base, c, entry);
      QueueRuntimeTranslation(base, c, entry);
      RegisterLocked(r, object, entry, "runtime copy");
      return;
    }
  }
  // Remembering the failure spares later draws the same guest reads. A create call that returns
  // this object clears the mark.
  r.rejected.insert(object);
  g_generation.value.fetch_add(1, std::memory_order_release);
  ZIV_INFO(ziv::log::core(),
           "shader object {:08X} ({}) not recognised: +{} {:08X} {:08X} {:08X}, +{} {:08X} {:08X} {:08X}", object,
           vertex ? "vs" : "ps", 40, GuestBe32(base, object + 40), GuestBe32(base, object + 44),
           GuestBe32(base, object + 48), 872, GuestBe32(base, object + 872), GuestBe32(base, object + 876),
           GuestBe32(base, object + 880));
  DumpUnmatchedContainer(base, object + 40, vertex ? "draw_vs40" : "draw_ps40");
  DumpUnmatchedContainer(base, object + 872, vertex ? "draw_vs872" : "draw_ps872");
}

}  // namespace

// Read once, at the first use.
bool IsUsedConstantMaskEnabled() {
  static const bool on = [] {
    // Only the first character counts: unset, empty or starting with 0 is off, and other text,
    // even the word false, is on.
    const char* value = std::getenv("KX_NATIVE_USED_CONSTANT_MASK");
    return value && value[0] != '\0' && value[0] != '0';
  }();
  return on;
}

const char* ShaderMatchName(ShaderMatch match) {
  switch (match) {
    case ShaderMatch::kExact:
      return "exact";
    case ShaderMatch::kBody:
      return "body";
    case ShaderMatch::kMicrocode:
      return "microcode";
    default:
      return "none";
  }
}

uint32_t WholeContainerSize(const uint8_t* p, uint64_t available) {
  if (!p || available < 12 || std::memcmp(p, kMagic, 3) != 0) return 0;
  // Widened before adding: sizes of 0xFFFFFFFF and 2 would wrap to 1 in 32 bits and pass as a tiny
  // container.
  const uint64_t header = Be32(p + 4), data = Be32(p + 8);
  const uint64_t size = header + data;
  if (header == 0 || data == 0 || size > kMaxShaderContainerSize || size > available) return 0;
  return uint32_t(size);
}

bool HasInstanceData(const uint8_t* container, size_t size) {
  if (size < 8) return false;
  // The declared header size is cut to the bytes at hand, so a wrong value cannot send the search
  // past the end.
  const uint64_t header = std::min<uint64_t>(Be32(container + 4), size);
  if (header < sizeof(kInstanceData)) return false;
  const uint8_t* end = container + header;
  // The needle includes its zero byte, so a longer name such as instance_data2 does not match, but
  // a name that ends in instance_data does.
  return std::search(container, end, kInstanceData, kInstanceData + sizeof(kInstanceData)) != end;
}

uint64_t PreShaderFnv1a64(const uint8_t* bytes, size_t size) {
  uint64_t h = 0xCBF29CE484222325ull;
  // The order of FNV-1a: first the XOR with the byte, then the multiplication, which wraps in 64
  // bits. Library checksums are compared with this, so changing it would reject existing files.
  for (size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 0x100000001B3ull;
  return h;
}

// Fills the output only after the whole file has passed, so a failure leaves the caller's entries
// as they were.
bool ParsePreShaderLibrary(const uint8_t* bytes, size_t size, std::vector<PreShaderEntry>& entries,
                           std::string& error) {
  auto fail = [&](const char* text) {
    error = text;
    return false;
  };
  if (!bytes || size < kLibraryHeader || size > kMaxLibraryFile) return fail("bad file size");
  if (std::memcmp(bytes, "KXSHLIB\0", 8) != 0) return fail("not a shader library (magic)");
  if (Le32(bytes + 8) != 1) return fail("unsupported library version");
  const uint32_t count = Le32(bytes + 12);
  if (count < 1 || count > kMaxLibraryEntries) return fail("bad shader count");
  // The checksum covers the bytes after the header, so version and count need their own checks
  // above.
  if (PreShaderFnv1a64(bytes + kLibraryHeader, size - kLibraryHeader) != Le64(bytes + 16)) {
    return fail("checksum mismatch (truncated or altered file)");
  }
  std::vector<PreShaderEntry> parsed;
  parsed.reserve(count);
  size_t at = kLibraryHeader;
  for (uint32_t i = 0; i < count; ++i) {
    if (size - at < 24) return fail("truncated entry");
    const uint8_t* e = bytes + at;
    const uint64_t key = Le64(e);
    const uint32_t stage = Le32(e + 8), c = Le32(e + 12), x = Le32(e + 16);
    if (c < 24 || c > kMaxShaderContainerSize || stage > 1 || x < 1 || x > kMaxDxil) {
      return fail("entry out of bounds");
    }
    // Adding in 64 bits avoids a wrap, and passing this test keeps the position within the file,
    // so the subtraction at the next entry cannot underflow.
    if (size - at - 24 < uint64_t(c) + x) return fail("truncated entry data");
    const uint8_t* container = e + 24;
    // The container must declare exactly the stored length. The stage conventions are opposite:
    // stage 0 in the file is vertex, for which the container's bit is 1.
    if (WholeContainerSize(container, c) != c || (container[3] & 1) != (stage == 0 ? 1 : 0)) {
      return fail("entry is not a whole container of its stage");
    }
    if (!parsed.empty()) {
      const PreShaderEntry& last = parsed.back();
      const uint32_t last_stage = last.vertex ? 0 : 1;
      // Strictly ascending by key and then stage, vertex first. Find relies on this order for its
      // binary search.
      if (key < last.key || (key == last.key && stage <= last_stage)) return fail("entries repeated or unsorted");
    }
    PreShaderEntry entry;
    entry.key = key;
    entry.vertex = stage == 0 ? 1 : 0;
    entry.header_size = Be32(container + 4);
    entry.instance_data = entry.vertex && HasInstanceData(container, c) ? 1 : 0;
    entry.container.assign(container, container + c);
    entry.dxil.assign(container + c, container + c + x);
    parsed.push_back(std::move(entry));
    at += 24 + uint64_t(c) + x;
  }
  if (at != size) return fail("trailing data");
  entries = std::move(parsed);
  return true;
}

bool PreShaderLibrary::LoadFromBytes(const uint8_t* bytes, size_t size, std::string& error) {
  std::vector<PreShaderEntry> parsed;
  if (!ParsePreShaderLibrary(bytes, size, parsed, error)) return false;
  entries = std::move(parsed);
  // The indexes store positions in the entries, so they must be rebuilt whenever the entries are
  // replaced.
  BuildIndex();
  return true;
}

void PreShaderLibrary::BuildIndex() {
  exact_.clear();
  body_.clear();
  microcode_.clear();
  body_lengths_.clear();
  max_container_size_ = 0;
  for (uint32_t i = 0; i < entries.size(); ++i) {
    const std::vector<uint8_t>& c = entries[i].container;
    exact_.emplace(PreShaderFnv1a64(c.data(), c.size()), i);
    // Only the first 64 bytes after the 12-byte start are hashed, or fewer for a short container:
    // 50 bytes give 38, and 76 or more give 64. The distinct lengths are kept, as a lookup must
    // hash once for each.
    const uint64_t n = std::min<uint64_t>(c.size() - 12, 64);
    body_.emplace(BodyHash(c.data(), n), i);
    if (std::find(body_lengths_.begin(), body_lengths_.end(), n) == body_lengths_.end()) body_lengths_.push_back(n);
    const uint32_t h = entries[i].header_size;
    // Hashes what follows the header. Parsing has ensured that header and data are both non-empty
    // and add up to the container's size.
    microcode_.emplace(PreShaderFnv1a64(c.data() + h, c.size() - h), i);
    max_container_size_ = std::max(max_container_size_, c.size());
  }
}

const PreShaderEntry* PreShaderLibrary::FindByContainer(const uint8_t* p, uint64_t available, uint32_t* match) const {
  if (match) *match = 0;
  if (!p || available < 24 || std::memcmp(p, kMagic, 3) != 0) return nullptr;
  const uint8_t vertex = p[3] & 1;
  if (const uint32_t size = WholeContainerSize(p, available)) {
    auto [first, last] = exact_.equal_range(PreShaderFnv1a64(p, size));
    for (auto it = first; it != last; ++it) {
      const PreShaderEntry& e = entries[it->second];
      // Equal hashes are only a hint; the full comparison decides.
      if (e.vertex == vertex && e.container.size() == size && std::memcmp(e.container.data(), p, size) == 0) {
        if (match) *match = uint32_t(ShaderMatch::kExact);
        return &e;
      }
    }
  }
  // Without an exact match, the entry may differ in its first 12 bytes. This also works when the
  // guest's declared sizes are unusable, because lengths come from the library.
  const PreShaderEntry* kept = nullptr;
  for (uint64_t n : body_lengths_) {
    if (available < n + 12) continue;
    auto [first, last] = body_.equal_range(BodyHash(p, n));
    for (auto it = first; it != last; ++it) {
      const PreShaderEntry& e = entries[it->second];
      const size_t length = e.container.size();
      if (e.vertex != vertex || length > available) continue;
      // The hash covered at most 64 bytes, so the rest of the body is compared here.
      if (std::memcmp(e.container.data() + 12, p + 12, length - 12) != 0) continue;
      // A short container's body can be the beginning of a longer one. If entries of 200 and 340
      // bytes both match, the one of 340 wins, having more bytes confirmed; at equal length the
      // first found stays.
      if (!kept || length > kept->container.size()) kept = &e;
    }
  }
  if (kept && match) *match = uint32_t(ShaderMatch::kBody);
  return kept;
}

const PreShaderEntry* PreShaderLibrary::FindByMicrocode(const uint8_t* p, uint64_t available, bool vertex,
                                                        uint32_t* match) const {
  if (match) *match = 0;
  if (!p || available < 12) return nullptr;
  const uint32_t size = WholeContainerSize(p, available);
  if (size == 0 || (p[3] & 1) != uint8_t(vertex)) return nullptr;
  const uint32_t header = Be32(p + 4), data = Be32(p + 8);
  const PreShaderEntry* found = nullptr;
  auto [first, last] = microcode_.equal_range(PreShaderFnv1a64(p + header, data));
  for (auto it = first; it != last; ++it) {
    const PreShaderEntry& e = entries[it->second];
    if (e.vertex != uint8_t(vertex) || e.container.size() - e.header_size != data) continue;
    if (std::memcmp(e.container.data() + e.header_size, p + header, data) != 0) continue;
    // The same microcode under two keys leaves no way to tell which shader is meant, so neither is
    // returned.
    if (found && found->key != e.key) return nullptr;  // ambiguous
    found = &e;
  }
  if (found && match) *match = uint32_t(ShaderMatch::kMicrocode);
  return found;
}

const PreShaderEntry* PreShaderLibrary::Find(uint64_t key, bool vertex) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const PreShaderEntry& e, uint64_t k) { return e.key < k; });
  // The binary search looks at the key alone, so this steps through the entries that share it to
  // find the stage.
  for (; it != entries.end() && it->key == key; ++it) {
    if (it->vertex == uint8_t(vertex)) return &*it;
  }
  return nullptr;
}

bool IsRasterUsableDxil(const uint8_t* bytes, size_t size) {
  if (!bytes || size < 32 || std::memcmp(bytes, "DXBC", 4) != 0) return false;
  const uint64_t count = Le32(bytes + 28);
  // The container must declare exactly the given size, and dividing the room by 4 checks that the
  // offset table fits without multiplying the count.
  if (count == 0 || Le32(bytes + 24) != size || (size - 32) / 4 < count) return false;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t offset = Le32(bytes + 32 + 4 * i);
    // A chunk must start after the offset table and leave room for its own 8-byte header.
    if (offset < 32 + 4 * count || offset > size - 8) return false;
    const uint64_t chunk_size = Le32(bytes + offset + 4);
    if (chunk_size > size - offset - 8) return false;
    // The chunk's data begins 8 bytes in and is a 64-bit little-endian flag word, so byte 10 holds
    // bits 16 to 23 and 0x10 selects bit 20, the flag for inline ray tracing. Without this chunk
    // the blob passes.
    if (std::memcmp(bytes + offset, "SFI0", 4) == 0 && (chunk_size != 8 || (bytes[offset + 10] & 0x10))) {
      return false;
    }
  }
  return true;
}

// The result is never null: when no library loads, the state says why and its loaded flag stays
// unset.
std::unique_ptr<PreShaderLibraryState> LoadPreShaderLibrary(bool enabled, const std::string& path_setting,
                                                            const std::filesystem::path& executable_folder) {
  auto state = std::make_unique<PreShaderLibraryState>();
  if (!enabled) {
    state->status = "disabled (kx_native_preshaders=false)";
    return state;
  }
  std::vector<std::filesystem::path> candidates;
  if (!path_setting.empty()) {
    // A configured path replaces the default places, so there is no fallback to them if it fails.
    candidates.push_back(path_setting);
  } else {
    candidates.push_back(executable_folder / "aerolith_shaders.kxsl");
    candidates.push_back(
        (executable_folder / ".." / ".." / ".." / ".." / "artifacts" / "shaders" / "aerolith_shaders.kxsl")
            .lexically_normal());
  }
  for (const std::filesystem::path& path : candidates) {
    std::ifstream file;
    const ziv::filesystem::ReadOpenResult opened = ziv::filesystem::OpenRegularFile(path, file);
    if (opened == ziv::filesystem::ReadOpenResult::kNotRegular) {
      ZIV_WARN(ziv::log::core(), "pre-shaders: {} is not a regular file", path.string());
    }
    // A file that cannot be opened is skipped without a warning, as trying several places is
    // normal.
    if (opened != ziv::filesystem::ReadOpenResult::kOpened) continue;
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    // A failed tellg gives -1, which the lower bound also catches.
    if (size < 1 || size > std::streamoff(kMaxLibraryFile)) {
      ZIV_WARN(ziv::log::core(), "pre-shaders: {} has an invalid size", path.string());
      continue;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(bytes.data()), size)) continue;
    std::string error;
    // A rejected file leaves the library empty, so the next candidate starts afresh.
    if (state->library.LoadFromBytes(bytes.data(), bytes.size(), error)) {
      state->loaded = true;
      state->status = path.string();
      ZIV_INFO(ziv::log::core(), "pre-shaders: {} shaders from {}", state->library.entries.size(), path.string());
      return state;
    }
    ZIV_WARN(ziv::log::core(), "pre-shaders: {} rejected: {} (rebuild it with tools/shaders/make_preshaders.py)",
             path.string(), error);
  }
  state->status = "not found (" + candidates.front().string() + ")";
  ZIV_INFO(ziv::log::core(), "pre-shaders: library {}; using the legacy container hashes", state->status);
  return state;
}

const PreShaderLibrary* GetPreShaderLibrary(std::string* status) {
  const PreShaderLibraryState& state = Library();
  if (status) *status = state.status;
  // The library lives in a static, so the pointer stays valid for callers that keep it.
  return state.loaded ? &state.library : nullptr;
}

void TryRegisterInlineShaders(uint8_t* base, uint32_t vertex_object, uint32_t pixel_object) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  RegisterInlineLocked(r, base, vertex_object, true);
  RegisterInlineLocked(r, base, pixel_object, false);
}

std::optional<ShaderRegistryEntry> FindRegisteredShader(uint32_t object) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  auto it = r.shaders.find(object);
  if (it == r.shaders.end()) return std::nullopt;
  // Returns a copy made under the lock, which later registrations cannot change.
  return it->second;
}

std::shared_ptr<const ShaderCapture> FindShaderCapture(uint32_t object) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return FindCaptureLocked(r, object);
}

void FindInlineShaders(uint8_t* base, uint32_t vertex_object, uint32_t pixel_object, InlineShaderLookup& lookup) {
  // Acquire: a change another thread made before this thread learnt of it is seen here as a new generation.
  if (lookup.generation == g_generation.value.load(std::memory_order_acquire) &&
      lookup.vertex_object == vertex_object && lookup.pixel_object == pixel_object) {
    return;
  }
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  // Both objects are registered and looked up under one lock, so the two captures and the stored
  // generation belong to the same state.
  RegisterInlineLocked(r, base, vertex_object, true);
  RegisterInlineLocked(r, base, pixel_object, false);
  lookup.vertex = FindCaptureLocked(r, vertex_object);
  lookup.pixel = FindCaptureLocked(r, pixel_object);
  lookup.vertex_object = vertex_object;
  lookup.pixel_object = pixel_object;
  const bool settled = SettledLocked(r, vertex_object) && SettledLocked(r, pixel_object);
  // Relaxed is enough because the counter is changed only under the mutex held here. 0 never
  // equals a real generation, as the counter starts at 1 and rises, so it forces a fresh lookup
  // next time.
  lookup.generation = settled ? g_generation.value.load(std::memory_order_relaxed) : 0;
}

void ResetShaderRegistryForTesting() {
  Registry& r = TheRegistry();
  {
    std::lock_guard lock(r.mutex);
    r.shaders.clear();
    r.rejected.clear();
    // The counter goes up instead of back to 1; otherwise a lookup kept from before the reset
    // could match again.
    g_generation.value.fetch_add(1, std::memory_order_release);
    r.match_counts = {};
    r.source_counts.clear();
  }
  // This swap takes no lock, so no other thread may be dumping, and references to the old folder
  // string end here.
  DumpSlot() = std::make_unique<DumpState>();
}

}  // namespace aerolith::native

// Takes the place of the guest function of this name, whose own body stays reachable through the
// symbol ending in _original.
PPC_FUNC(sub_820F5148) { aerolith::native::RunCreateShader(ctx, base, "CreateShaderA", sub_820F5148_original); }
PPC_FUNC(sub_820F4D90) { aerolith::native::RunCreateShader(ctx, base, "CreateShaderB", sub_820F4D90_original); }
