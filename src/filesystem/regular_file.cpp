/*
 * Checks the file type before opening; symbolic links are followed, so a link to a regular file
 * passes.
 */
#include "filesystem/regular_file.h"

namespace ziv::filesystem {

ReadOpenResult OpenRegularFile(const std::filesystem::path& path, std::ifstream& stream) {
  std::error_code ec;
  const auto type = std::filesystem::status(path, ec).type();
  // When the type cannot be determined, the open decides, giving kCannotOpen.
  if (!ec && type != std::filesystem::file_type::regular) return ReadOpenResult::kNotRegular;
  stream.open(path, std::ios::binary);
  return stream ? ReadOpenResult::kOpened : ReadOpenResult::kCannotOpen;
}

}  // namespace ziv::filesystem
