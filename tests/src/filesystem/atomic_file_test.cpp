#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "filesystem/atomic_file.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/atomic_write_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir;
};

// The old file is replaced, not rewritten: a second name of the old file keeps the old bytes, and nothing
// but the file is left in the folder.
TEST_F(AtomicWrite, ReplacesTheFileAsAWholeAndLeavesNothingElse) {
  const fs::path file = dir / "bild.bin";
  std::ofstream(file) << "old contents";
  fs::create_hard_link(file, dir / "zweiter-name");
  using ziv::filesystem::AtomicWriteResult;
  ASSERT_EQ(ziv::filesystem::WriteFileAtomic(file, Bytes("new")), AtomicWriteResult::kOk);
  EXPECT_EQ(Read(file), "new");
  EXPECT_EQ(Read(dir / "zweiter-name"), "old contents");
  EXPECT_EQ(Names(), (std::vector<std::string>{"bild.bin", "zweiter-name"}));

  // A name as long as a name may be still gets a temporary name beside it; two writers of one file never share
  // a temporary.
  const fs::path longest = dir / std::string(255, 'n');
  ASSERT_EQ(ziv::filesystem::WriteFileAtomic(longest, Bytes("x")), AtomicWriteResult::kOk);
  EXPECT_EQ(Read(longest), "x");
}

// Writers of the same file at the same time each publish a whole file of their own.
TEST_F(AtomicWrite, ConcurrentWritersOfOneFileNeverTearIt) {
  const fs::path file = dir / "geteilt.bin";
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      const std::string contents(64 * 1024, static_cast<char>('a' + w));
      for (int i = 0; i < 25; ++i) {
        if (ziv::filesystem::WriteFileAtomic(file, Bytes(contents)) != ziv::filesystem::AtomicWriteResult::kOk) {
          ++failures;
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string result = Read(file);
  ASSERT_EQ(result.size(), 64u * 1024);
  EXPECT_EQ(result, std::string(result.size(), result[0]));
  EXPECT_EQ(Names(), (std::vector<std::string>{"geteilt.bin"}));
}

TEST_F(AtomicWrite, AFailedWriteKeepsTheOldFileAndRemovesTheTemporary) {
  const fs::path file = dir / "bild.bin";
  std::ofstream(file) << "old contents";
  using ziv::filesystem::AtomicWriteResult;
  EXPECT_EQ(ziv::filesystem::WriteFileAtomic(dir / "fehlt" / "bild.bin", Bytes("new")), AtomicWriteResult::kWriteFailed);

  // A file-size limit cuts the write short.
  rlimit old_limit{};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit limit{4, old_limit.rlim_max};
  setrlimit(RLIMIT_FSIZE, &limit);
  const auto written = ziv::filesystem::WriteFileAtomic(file, Bytes("far more than four bytes"));
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(written, AtomicWriteResult::kWriteFailed);
  EXPECT_EQ(Read(file), "old contents");
  EXPECT_EQ(Names(), (std::vector<std::string>{"bild.bin"}));
}

}  // namespace
