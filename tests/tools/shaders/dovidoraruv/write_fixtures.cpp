// Writes the fixture corpus as container files, <dir>/<name>.bin: the seeds of the fuzzer and a corpus to run
// shadesmith on by hand.
#include <cstdio>
#include <filesystem>

#include "fixture_corpus.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: shadesmith_write_fixtures <dir>\n", stderr);
    return 1;
  }
  std::filesystem::create_directories(argv[1]);
  for (const auto& f : shadesmith::test::fixtureCorpus()) {
    const std::filesystem::path path = std::filesystem::path(argv[1]) / (f.name + ".bin");
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(f.bytes.data(), 1, f.bytes.size(), file) != f.bytes.size() || std::fclose(file) != 0) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
