/*
 * Checks how guest paths such as d:\data\x become host paths, and where the user and executable
 * folders are found. The fixture builds a small game folder on disk, registers it as game: and
 * makes d: a link to it, so the path tests can reach one file through several spellings. The
 * folder tests stand apart from it and depend on the environment and on the name of the test
 * program.
 */
#include "filesystem/vfs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "filesystem/filesystem.h"

namespace {

namespace fs = std::filesystem;

class VfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ziv_vfs_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    // The device is a subfolder of root, which leaves a real parent folder for the ".." case to
    // climb into.
    fs::create_directories(root / "Spiel" / "DATA");
    std::ofstream(root / "Spiel" / "default.xex") << "x";
    std::ofstream(root / "Spiel" / "DATA" / "Über.arc") << "x";
    vfs.RegisterDevice("game:", root / "Spiel");
    vfs.RegisterSymbolicLink("d:", "game:");
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
  ziv::vfs::VirtualFileSystem vfs;
};

TEST_F(VfsTest, GuestPathsResolveOnTheirDeviceWithoutCaseAndNeverLeaveIt) {
  struct Case {
    const char* guest;
    std::optional<fs::path> host;  // relative to the game folder
  };
  // new.bin is not on disk and still has to resolve, so that a guest can name a file before
  // creating it. DATA\..\..\secret goes one folder down and two up, which ends above the device
  // and is refused. The last two rows fail for an unregistered device and for no device at all.
  const Case cases[] = {
      {"game:\\default.xex", fs::path("default.xex")},
      {"GAME:\\DEFAULT.XEX", fs::path("default.xex")},
      {"d:\\data\\Über.arc", fs::path("DATA") / "Über.arc"},
      {"d:/DATA/Über.arc", fs::path("DATA") / "Über.arc"},
      {"game:\\.\\DATA\\\\Über.arc", fs::path("DATA") / "Über.arc"},
      {"game:\\new.bin", fs::path("new.bin")},
      {"game:\\DATA\\..\\..\\secret", std::nullopt},
      {"cache:\\x", std::nullopt},
      {"default.xex", std::nullopt},
  };
  for (const auto& c : cases) {
    auto resolved = vfs.ResolvePath(c.guest);
    if (!c.host) {
      EXPECT_FALSE(resolved) << c.guest;
      continue;
    }
    ASSERT_TRUE(resolved) << c.guest;
    EXPECT_EQ(*resolved, root / "Spiel" / *c.host) << c.guest;
  }
}

TEST_F(VfsTest, AFileOverrideReplacesOnlyThatPathWhicheverWayItIsSpelled) {
  const fs::path replacement = root / "elsewhere.arc";
  // Registered through the d: link but looked up through game: as well, so the match has to be
  // made on the resolved, case-folded path and not on the text given here. The replacement is
  // never created on disk.
  vfs.RegisterFileOverride("d:\\DATA\\Über.arc", replacement);
  for (const char* guest : {"d:\\DATA\\Über.arc", "GAME:\\data\\Über.ARC", "game:/./DATA//Über.arc"}) {
    EXPECT_EQ(vfs.ResolvePath(guest), replacement) << guest;
  }
  // Another file of the same name in another folder, and the folder itself, are the device's.
  EXPECT_EQ(vfs.ResolvePath("game:\\Über.arc"), root / "Spiel" / "Über.arc");
  EXPECT_EQ(vfs.ResolvePath("game:\\DATA"), root / "Spiel" / "DATA");
  vfs.UnregisterFileOverride("GAME:\\DATA\\Über.arc");
  EXPECT_EQ(vfs.ResolvePath("d:\\DATA\\Über.arc"), root / "Spiel" / "DATA" / "Über.arc");
}

TEST(UserFolder, FollowsXdgDataHomeOnlyWhenItIsAbsolute) {
  // setenv may invalidate the pointer getenv returned, hence the copy in keep; afterwards saved
  // just tells whether the variable was set.
  const char* saved = std::getenv("XDG_DATA_HOME");
  std::string keep = saved ? saved : "";
  setenv("XDG_DATA_HOME", "/tmp/daten-ü", 1);
  EXPECT_EQ(ziv::filesystem::GetUserFolder(), fs::path("/tmp/daten-ü"));
  setenv("XDG_DATA_HOME", "relative", 1);
  setenv("HOME", "/home/tester", 1);
  EXPECT_EQ(ziv::filesystem::GetUserFolder(), fs::path("/home/tester/.local/share"));
  if (saved) setenv("XDG_DATA_HOME", keep.c_str(), 1); else unsetenv("XDG_DATA_HOME");
}

TEST(ExecutableFolder, IsTheFolderOfTheRunningProgram) {
  EXPECT_TRUE(fs::exists(ziv::filesystem::GetExecutableFolder() / "ziv_filesystem_tests"));
}

}  // namespace
