// libFuzzer target: a ZQPS record file, read as the embedded base is and as the local file is (through a file the
// target writes), then each record hashed and turned into a pipeline description.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "native_renderer/d3d12/pipeline_cache.h"
#include "native_renderer/d3d12/pipeline_record_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace aerolith::native;
  const std::vector<uint8_t> input(data, data + size);
  std::vector<PipelineRecord> records;
  ReadRecords(input.data(), input.size(), records);
  // One scratch file per process, removed when it ends.
  static const struct Scratch {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("pipeline_record_fuzzer_" + std::to_string(getpid()) + ".bin");
    ~Scratch() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } scratch;
  const std::filesystem::path& file = scratch.path;
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
  std::vector<PipelineRecord> local;
  LoadFile(file, local);
  if (local.size() != records.size()) std::abort();  // the same records, whichever way they are read
  for (const PipelineRecord& r : records) {
    if (!IsValidPipelineRecord(r)) std::abort();
    DescriptionHash(r);
    std::vector<D3D12_INPUT_ELEMENT_DESC> elements;
    const uint8_t vs[4] = {};
    BuildGraphicsDesc(r, nullptr, {vs, sizeof(vs)}, nullptr, &DeclUsageName, elements);
  }
  return 0;
}
