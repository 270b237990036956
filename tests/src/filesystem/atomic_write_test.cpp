/*
 * Runs WriteFileAtomically on real files in a fresh folder under /tmp and judges it by what is
 * left there. Read shows whether a name holds old or new bytes, and Names lists the folder, so a
 * forgotten temporary file shows up as an extra entry. The failure test also lowers a process-wide
 * limit, which it has to restore.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "filesystem/filesystem.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A view, not a copy: text must outlive the span. Bytes("new") inside a call works because the
// temporary string lives until the full expression ends.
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
    // Directory iteration has no defined order, so the names are sorted to compare with a literal
    // list.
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
  std::string error;
  ASSERT_TRUE(ziv::filesystem::WriteFileAtomically(file, Bytes("new"), error)) << error;
  EXPECT_EQ(Read(file), "new");
  EXPECT_EQ(Read(dir / "zweiter-name"), "old contents");
  EXPECT_EQ(Names(), (std::vector<std::string>{"bild.bin", "zweiter-name"}));

  // A name as long as a name may be still gets a temporary name beside it.
  const fs::path longest = dir / std::string(255, 'n');
  ASSERT_TRUE(ziv::filesystem::WriteFileAtomically(longest, Bytes("x"), error)) << error;
  EXPECT_EQ(Read(longest), "x");
}

TEST_F(AtomicWrite, AFailedWriteKeepsTheOldFileRemovesTheTemporaryAndSaysWhy) {
  const fs::path file = dir / "bild.bin";
  std::ofstream(file) << "old contents";
  std::string error;
  EXPECT_FALSE(ziv::filesystem::WriteFileAtomically(dir / "fehlt" / "bild.bin", Bytes("new"), error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;

  // A file-size limit cuts the write short.
  rlimit old_limit{};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  // Passing the size limit raises SIGXFSZ, which by default ends the process; ignored, the write
  // fails with an error instead.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  // Lowers the soft limit alone. With the hard limit untouched, an unprivileged process may raise
  // the soft one again.
  rlimit limit{4, old_limit.rlim_max};
  setrlimit(RLIMIT_FSIZE, &limit);
  error.clear();
  const bool written = ziv::filesystem::WriteFileAtomically(file, Bytes("far more than four bytes"), error);
  // Restored before the checks, since a test log redirected to a file would hit the limit too.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(written);
  EXPECT_NE(error.find("File too large"), std::string::npos) << error;
  EXPECT_EQ(Read(file), "old contents");
  EXPECT_EQ(Names(), (std::vector<std::string>{"bild.bin"}));
}

}  // namespace
