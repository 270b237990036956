/*
 * Streams a regular file through XXH3-128 in blocks of 1 MiB and returns the digest as text, or an
 * empty string when a step fails.
 */
#include "filesystem/hash_file.h"

#include <xxhash.h>

#include <fstream>
#include <memory>
#include <vector>

#include "filesystem/regular_file.h"

namespace ziv {

std::string hash_file(const std::filesystem::path& path) {
  std::ifstream stream;
  if (filesystem::OpenRegularFile(path, stream) != filesystem::ReadOpenResult::kOpened) return {};
  std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(), &XXH3_freeState);
  if (!state || XXH3_128bits_reset(state.get()) != XXH_OK) return {};
  std::vector<char> buffer(1 << 20);
  while (stream) {
    stream.read(buffer.data(), std::streamsize(buffer.size()));
    if (stream.bad()) return {};
    if (stream.gcount() > 0) XXH3_128bits_update(state.get(), buffer.data(), size_t(stream.gcount()));
  }
  // The last, short read sets both the end and the fail flag, after its bytes were hashed. A stop
  // without the end flag is a read error.
  if (!stream.eof()) return {};
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state.get()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : canonical.digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

}  // namespace ziv
