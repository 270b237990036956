// The runtime's file digest: 128 bits of a file's content as 32 lower-case hexadecimal characters (XXH3-128, the
// digest `xxh128sum` prints). Empty when the file cannot be read.
#pragma once

#include <filesystem>
#include <string>

namespace ziv {

std::string hash_file(const std::filesystem::path& path);

}  // namespace ziv
