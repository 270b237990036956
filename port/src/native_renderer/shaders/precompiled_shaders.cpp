/*
 * Answers shader lookups from three stores in a fixed order and hands out pointers into them
 * instead of copies. FindPrecompiledShader chooses the sources, lets FindPrecompiledShaderIn
 * search the library and the pack, and turns to the disk cache only when both miss. A pack's
 * header and table size are checked once at parsing, while an entry's offset and length are
 * checked when it is looked up.
 */
#include "native_renderer/shaders/precompiled_shaders.h"

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "native_renderer/native_renderer_settings.h"
#include "native_renderer/shaders/shader_registry.h"
#include "native_renderer/shaders/shader_translator.h"

namespace aerolith::native {

namespace {
constexpr size_t kPackHeader = 12, kPackEntry = 20;

uint32_t Le32(const uint8_t* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }
uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p + 4)) << 32 | Le32(p); }

bool Usable(bool dxr_profile, const uint8_t* bytes, size_t size) {
  // The DXR profile accepts the blob without looking at its bytes.
  return dxr_profile || IsRasterUsableDxil(bytes, size);
}
}  // namespace

EmbeddedShaderPack ParseEmbeddedShaderPack(const uint8_t* bytes, size_t size) {
  if (!bytes || size < kPackHeader || std::memcmp(bytes, "ZQSH", 4) != 0 || Le32(bytes + 4) != 1) return {};
  const uint32_t count = Le32(bytes + 8);
  // Dividing the room instead of multiplying the count cannot overflow. A 52-byte pack has 40
  // bytes after its header, so it holds two entries and a count of 3 is refused.
  if ((size - kPackHeader) / kPackEntry < count) return {};
  return {bytes, size, count};
}

const EmbeddedShaderPack& LoadEmbeddedShaderPack() {
  static const EmbeddedShaderPack pack = ParseEmbeddedShaderPack(nullptr, 0);
  return pack;
}

bool FindPrecompiledShaderIn(const PreShaderLibrary* library, const EmbeddedShaderPack& pack, bool dxr_profile,
                             uint64_t key, bool vertex, const uint8_t** bytes, size_t* size) {
  if (library) {
    if (const PreShaderEntry* entry = library->Find(key, vertex)) {
      // An unusable library blob does not end the search: control falls through to the pack, which
      // may hold a usable one for the same key.
      if (Usable(dxr_profile, entry->dxil.data(), entry->dxil.size())) {
        *bytes = entry->dxil.data();
        *size = entry->dxil.size();
        return true;
      }
    }
  }
  if (pack.count == 0) return false;
  // The first entry not below (key, stage).
  const uint32_t stage = vertex ? 0 : 1;
  auto at = [&](uint32_t i) { return pack.data + kPackHeader + size_t(i) * kPackEntry; };
  uint32_t low = 0, high = pack.count;
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    const uint64_t k = Le64(at(mid));
    const uint32_t s = Le32(at(mid) + 8);
    // Pairs are ordered by key and then stage, so with equal keys the vertex entry (0) sorts below
    // the pixel entry (1).
    if (k < key || (k == key && s < stage)) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low == pack.count || Le64(at(low)) != key || Le32(at(low) + 8) != stage) return false;
  // Both are widened to 64 bits so that their sum cannot wrap past the size check.
  const uint64_t offset = Le32(at(low) + 12), length = Le32(at(low) + 16);
  if (offset + length > pack.size || !Usable(dxr_profile, pack.data + offset, length)) return false;
  *bytes = pack.data + offset;
  *size = size_t(length);
  return true;
}

bool FindPrecompiledShader(uint64_t key, bool vertex, const uint8_t** bytes, size_t* size) {
  // This comes before the other sources, so a set shader directory turns off the disk cache as
  // well.
  if (!FLAGS_kx_native_shader_dir_storage_().empty()) return false;
  static const EmbeddedShaderPack empty;
  const EmbeddedShaderPack& pack = FLAGS_kx_native_ignore_pack ? empty : LoadEmbeddedShaderPack();
  if (FindPrecompiledShaderIn(GetPreShaderLibrary(), pack, IsDxrShaderProfile(), key, vertex, bytes, size)) {
    return true;
  }
  // Last, the runtime translator's disk cache. A filled vector is never replaced, so the bytes handed out stay
  // valid for the process; an empty one is a miss that the next call tries again.
  static std::mutex mutex;
  static std::unordered_map<uint64_t, std::vector<uint8_t>> memo;
  std::lock_guard lock(mutex);
  // The salt keeps the two stages of one key in separate slots. References to unordered_map
  // elements survive rehashing, so later insertions do not move this vector.
  std::vector<uint8_t>& cached = memo[key ^ (vertex ? kVertexJobSalt : 0)];
  // The load runs under the mutex, so threads that want the same key do not load it twice.
  if (cached.empty() && !RuntimeShaders::Get().LoadCached(key, vertex, cached)) {
    cached.clear();
    return false;
  }
  *bytes = cached.data();
  *size = cached.size();
  return true;
}

}  // namespace aerolith::native
