// libFuzzer target for the readers of outside bytes in the Vulkan layer: the description seed, the driver cache
// file, stored descriptions and SPIR-V entry points. The first input byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "graphics/vulkan/game_pipeline_cache.h"
#include "graphics/vulkan/pipeline_cache_files.h"
#include "graphics/vulkan/pipeline_description.h"

using namespace aerolith::graphics::vulkan;

// Results are ignored and each path returns 0: a reader may refuse any input, and only a crash or
// a sanitizer report counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  // The remainder gives every first byte a reader: 7 % 4 is 3 and goes to the default case.
  switch (data[0] % 4) {
    case 0: {
      std::vector<std::vector<uint64_t>> out;
      std::string reason;
      for (uint32_t abi : {1u, 2u}) {
        if (ParseDescriptionSeed(bytes, abi, out, reason)) {
          for (const auto& words : out) {
            GamePipelineDescription description;
            TargetPass pass;
            Error error;
            DecodeDescription(words, description, pass, error);
          }
        }
        // The merge starts from one local entry, so it has something to combine with the parsed
        // bytes.
        std::vector<std::vector<uint64_t>> local = {std::vector<uint64_t>(19, 1)};
        MergeDescriptionSeed(bytes, abi, local, reason);
      }
      break;
    }
    case 1: {
      VkPhysicalDeviceProperties props{};
      props.vendorID = 0x10005;
      // The device's identity is copied from the input itself, so a comparison with it can succeed
      // and the code behind it is reached. The last field ends at 20 + 16 = 36, hence the size
      // check.
      if (bytes.size() >= 36) {
        std::memcpy(&props.deviceID, bytes.data() + 12, 4);
        std::memcpy(&props.driverVersion, bytes.data() + 16, 4);
        std::memcpy(props.pipelineCacheUUID, bytes.data() + 20, 16);
      }
      ExtractDriverCacheBlob(bytes, props);
      break;
    }
    case 2: {
      std::vector<uint64_t> words(bytes.size() / 8);
      // The copy gives aligned words, and a remainder is dropped: 19 bytes make two words.
      if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 8);
      GamePipelineDescription description;
      TargetPass pass;
      Error error;
      DecodeDescription(words, description, pass, error);
      break;
    }
    default: {
      std::vector<uint32_t> words(bytes.size() / 4);
      if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
      std::string name;
      Error error;
      ReflectEntryPoint(words, 0, name, error);
      ReflectEntryPoint(words, 1, name, error);
      IsSpirvHeaderValid(words);
    }
  }
  return 0;
}
