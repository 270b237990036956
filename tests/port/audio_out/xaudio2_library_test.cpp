/*
 * Checks how a failed XAudio2 load is reported: the cause stays in load_error, and CreateEngine
 * then returns the matching system error.
 */
#include "audio_out/xaudio2_library.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace aerolith::audio_out;

TEST(XAudio2Library, ReportsAMissingLibraryOrEntryPointAsSystemErrors) {
  auto missing = OpenXAudio2Library("/nonexistent/libaerolith_xaudio2.so");
  EXPECT_EQ(missing.load_error, kLibraryNotFound);
  IXAudio2* engine = nullptr;
  // 0x8007007E wraps Win32 error 126, module not found; 0x8007007F below wraps 127, procedure not
  // found.
  EXPECT_EQ(missing.CreateEngine(&engine), static_cast<HRESULT>(0x8007007Eu));

  // A real library without the XAudio2 entry point: the module loads and the symbol lookup fails.
  const std::filesystem::path libm = "/lib/x86_64-linux-gnu/libm.so.6";
  ASSERT_TRUE(std::filesystem::exists(libm));
  auto foreign = OpenXAudio2Library(libm);
  EXPECT_NE(foreign.module, nullptr);
  EXPECT_EQ(foreign.load_error, kEntryPointNotFound);
  EXPECT_EQ(foreign.CreateEngine(&engine), static_cast<HRESULT>(0x8007007Fu));

  const XAudio2Library& process = ProcessXAudio2Library();
  EXPECT_NE(process.create_with_version_info, nullptr);
  EXPECT_EQ(&process, &ProcessXAudio2Library()) << "opened once per process";
}

}  // namespace
