// The graphics screen inside the game's UI: the patched UI archive (built against `dd` and `xxh128sum`, skipped when
// its digest matches, never left half-built), the files served under d:\DATA, the screen's call protocol over the
// test title's UI engine, and the guard of the UI members' release.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "child_process.h"
#include "log_lines.h"
#include "temp_folder.h"
#include "filesystem/hash_file.h"
#include "graphics/graphics_options.h"
#include "graphics/options_hooks.h"
#include "graphics/qel_calls.h"
#include "graphics/qel_menu.h"
#include "options_ui.h"
#include "runtime/runtime.h"
#include "ui_archive.h"

// The game's own member release, declared here so that ReleaseGuard can call it directly with a
// context it fills in: r3 holds the guest address of the member table, and base is the host
// address of guest address 0.
PPC_EXTERN_FUNC(sub_82697398);

namespace {

namespace fs = std::filesystem;
using namespace aerolith::graphics;
namespace ui = test_title::options_ui;

fs::path TempFolder(const std::string& name) { return test_support::TempFolder("aerolith_qel", name); }

// Creates missing parent folders and replaces any earlier content. An empty vector still leaves a
// file of zero bytes, which the dd comparison needs as its starting point. The stream is a
// temporary, so the file is closed before the function returns and can be hashed or handed to a
// child process at once.
void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

using ziv::graphics::test::LogLines;

// A game folder with the title's UI archive, mounted as game: with d: linked to it.
struct Game {
  // The members are initialized in the order of their declaration, not of this list, so folder has
  // to stay declared ahead of user and runtime, which are both built from it.
  explicit Game(const std::string& name, std::vector<uint8_t> archive = test_title::MakeUiArchive())
      : folder(TempFolder(name)), user(folder / "user"), runtime(folder / "game") {
    WriteBytes(folder / "game" / "DATA" / "ui.AST", archive);
    // Has the same file name as the UI archive but lies one folder deeper, so a lookup that
    // compared only the file name would wrongly serve the patched archive for it.
    WriteBytes(folder / "game" / "DATA" / "sub" / "ui.AST", {'s', 'u', 'b'});
    WriteBytes(folder / "game" / "DATA" / "other.bin", {1, 2, 3});
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the function they stand
    // in and cannot be used in a constructor.
    EXPECT_TRUE(runtime.memory().Initialize());
    runtime.file_system().RegisterDevice("game:", folder / "game");
    runtime.file_system().RegisterSymbolicLink("d:", "game:");
  }
  // A guest path that does not resolve becomes an empty path, so a comparison with an expected
  // file fails with a readable message instead of throwing on an empty optional.
  fs::path Served(std::string_view guest) { return runtime.file_system().ResolvePath(guest).value_or(fs::path()); }
  // The digest of the patched archive is itself a folder in the path, so an archive with another
  // digest would be expected in another folder.
  fs::path Output() const { return user / "Aerolith" / "native_qel" / test_title::kPatchedUiArchiveDigest / "ui.AST"; }

  fs::path folder, user;
  ziv::Runtime runtime;
};

TEST(UiArchiveTest, AnUnknownArchiveIsLeftAloneWithOneWarning) {
  std::vector<uint8_t> other = test_title::MakeUiArchive();
  // Flipping one bit keeps the archive's size as it was, so the archive can only be recognized as
  // unknown by its content.
  other[100] ^= 1;
  Game game("unknown", other);
  LogLines log;
  InstallNativeQelMenu(&game.runtime, TitleUiArchivePatch(), game.user);
  EXPECT_EQ(log.Starting("native QEL menu: unknown UI archive; original preserved").size(), 1u);
  EXPECT_FALSE(QelMenu().installed);
  // Refusing the archive must come before anything is written: not even the top folder of the
  // output path may appear in the user folder.
  EXPECT_FALSE(fs::exists(game.user / "Aerolith"));
  EXPECT_EQ(game.Served("d:\\DATA\\ui.AST"), game.folder / "game" / "DATA" / "ui.AST");
}

TEST(UiArchiveTest, TheBuildEqualsTheSegmentsAssembledByDdAndItsDigestIsXxh128sums) {
  Game game("build");
  const fs::path input = game.folder / "game" / "DATA" / "ui.AST";
  const fs::path output = game.folder / "out" / "ui.AST";
  fs::create_directories(output.parent_path());
  ASSERT_EQ(BuildPatchedUiArchive(TitleUiArchivePatch(), input, output), UiArchiveBuild::kBuilt);
  EXPECT_FALSE(fs::exists(output.string() + ".pending"));

  // The same segments, copied by dd from the archive and from the patch data.
  const UiArchivePatch& patch = TitleUiArchivePatch();
  const fs::path patch_file = game.folder / "patch.bin";
  WriteBytes(patch_file, std::vector<uint8_t>(patch.patch_data.begin(), patch.patch_data.end()));
  const fs::path expected = game.folder / "expected.AST";
  // dd only appends below, so the file has to start out empty.
  WriteBytes(expected, {});
  for (const UiPatchSegment& s : patch.segments) {
    // source_offset has two roles: the marker value says that the bytes come from patch_data at
    // patch_offset, and any other value is an offset into the original archive.
    const bool from_patch = s.source_offset == kUiPatchFromPatchData;
    // With bs=1, skip and count are in bytes. oflag=append puts each segment after the one before,
    // and conv=notrunc keeps dd from emptying the file at every run; without it only the last
    // segment would remain. The order of the segments is thus the layout of the output.
    const auto r = test_support::RunChild(
        {"/usr/bin/dd", "if=" + (from_patch ? patch_file : input).string(), "of=" + expected.string(), "bs=1",
         "skip=" + std::to_string(from_patch ? s.patch_offset : s.source_offset), "count=" + std::to_string(s.length),
         "oflag=append", "conv=notrunc", "status=none"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  const auto cmp = test_support::RunChild({"/usr/bin/cmp", expected.string(), output.string()});
  EXPECT_EQ(cmp.exit_code, 0) << cmp.out;
  const auto sum = test_support::RunChild({"/usr/bin/xxh128sum", output.string()});
  ASSERT_EQ(sum.exit_code, 0) << sum.err;
  // xxh128sum prints the hash first and the file name after it. 128 bits are 32 hex digits, so the
  // first 32 characters are the hash, and hash_file has to use the same digit order and letter
  // case.
  EXPECT_EQ(sum.out.substr(0, 32), ziv::hash_file(output));
  EXPECT_EQ(ziv::hash_file(output), patch.output_digest);

  // A second run finds the file by its digest and leaves it as it is; a damaged file is built again.
  const auto written = fs::last_write_time(output);
  // The return value alone would not show a needless rewrite, so the file's modification time is
  // compared as well.
  EXPECT_EQ(BuildPatchedUiArchive(patch, input, output), UiArchiveBuild::kUpToDate);
  EXPECT_EQ(fs::last_write_time(output), written);
  {
    // Opening with both in and out keeps the existing content, where out alone would truncate it.
    // Just the byte at offset 5000 is overwritten, so the rebuild has to be triggered by the
    // digest and not by a missing or empty file.
    std::fstream damage(output, std::ios::in | std::ios::out | std::ios::binary);
    damage.seekp(5000);
    damage.put('X');
  }
  EXPECT_EQ(BuildPatchedUiArchive(patch, input, output), UiArchiveBuild::kBuilt);
  EXPECT_EQ(ziv::hash_file(output), patch.output_digest);
}

TEST(UiArchiveTest, AFailedBuildLeavesOnlyThePendingFile) {
  Game game("failed");
  const fs::path input = game.folder / "game" / "DATA" / "ui.AST";
  const UiArchivePatch& good = TitleUiArchivePatch();
  std::vector<UiPatchSegment> past_patch(good.segments.begin(), good.segments.end());
  // Leaves a single byte to read: with 100 bytes of patch data the offset would be 99. The case
  // works only while segment 3 is longer than one byte and takes its bytes from the patch data,
  // since patch_offset means nothing for a segment copied from the archive.
  past_patch[3].patch_offset = uint32_t(good.patch_data.size()) - 1;  // runs past the patch data
  std::vector<UiPatchSegment> past_input(good.segments.begin(), good.segments.end());
  // Leaves 100 bytes up to the end of the archive, so segment 10 has to be longer than that for
  // the case to hold. Setting source_offset also makes it a copy segment, whatever it was before.
  past_input[10].source_offset = test_title::kUiArchiveSize - 100;  // runs past the archive
  std::vector<uint8_t> other_data(good.patch_data.begin(), good.patch_data.end());
  other_data[0] ^= 0xFF;  // the right size, the wrong digest
  struct Case {
    const char* name;
    UiArchivePatch patch;
  };
  // Every case departs from the good patch in one respect, so each failure has a single cause. The
  // input file is the same throughout; the last case makes the patch claim one byte more than the
  // file has.
  const Case cases[] = {
      {"patch segment past the patch data", {good.input_size, good.output_size, good.input_digest, good.output_digest, past_patch, good.patch_data}},
      {"copy segment past the archive", {good.input_size, good.output_size, good.input_digest, good.output_digest, past_input, good.patch_data}},
      {"wrong total", {good.input_size, good.output_size + 1, good.input_digest, good.output_digest, good.segments, good.patch_data}},
      {"wrong digest of the output", {good.input_size, good.output_size, good.input_digest, good.output_digest, good.segments, other_data}},
      {"archive shorter than the patch's", {good.input_size + 1, good.output_size, good.input_digest, good.output_digest, good.segments, good.patch_data}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case keeps one build's leftovers out of the next one's check. The case
    // name becomes the folder name, so it must not contain a slash.
    const fs::path folder = game.folder / "out" / c.name;
    fs::create_directories(folder);
    EXPECT_EQ(BuildPatchedUiArchive(c.patch, input, folder / "ui.AST"), UiArchiveBuild::kFailed);
    EXPECT_FALSE(fs::exists(folder / "ui.AST"));
    // Passes for an empty folder too: a failed build may leave its pending file or nothing, but no
    // file of any other name.
    for (const auto& entry : fs::directory_iterator(folder)) EXPECT_EQ(entry.path().filename(), "ui.AST.pending");
  }
}

TEST(UiArchiveTest, InstallServesThePatchedArchiveAndForwardsEveryOtherFile) {
  Game game("install");
  LogLines log;
  InstallNativeQelMenu(&game.runtime, TitleUiArchivePatch(), game.user);
  ASSERT_TRUE(QelMenu().installed);
  EXPECT_FALSE(QelMenu().costume_archives);
  EXPECT_NE(QelMenu().return_buffer, 0u);
  // The buffer's guest address has to be a multiple of 32, besides not being 0.
  EXPECT_EQ(QelMenu().return_buffer % 32, 0u);
  EXPECT_EQ(ziv::hash_file(game.Output()), test_title::kPatchedUiArchiveDigest);
  EXPECT_EQ(game.Served("d:\\DATA\\ui.AST"), game.Output());
  // The override has to be found whatever the letter case, and through game: as well as through
  // the d: link, since all these spellings name one file.
  EXPECT_EQ(game.Served("d:\\DATA\\UI.ast"), game.Output());
  EXPECT_EQ(game.Served("game:\\data\\ui.ast"), game.Output());
  EXPECT_EQ(game.Served("d:\\DATA\\sub\\ui.AST"), game.folder / "game" / "DATA" / "sub" / "ui.AST");
  EXPECT_EQ(game.Served("d:\\DATA\\other.bin"), game.folder / "game" / "DATA" / "other.bin");
  // No text.AST was written to this game folder, yet a host path is expected: resolving translates
  // the path and does not ask whether the file exists.
  EXPECT_EQ(game.Served("d:\\DATA\\text.AST"), game.folder / "game" / "DATA" / "text.AST");
  EXPECT_TRUE(log.Contains("native QEL menu: installed original Pause/Toggle assets, ui_override=" +
                           game.Output().string() + " source_unchanged=true overlay=false costumes=false"));
}

TEST(UiArchiveTest, TheCostumeArchivesAreServedOnlyAsAValidPair) {
  struct Case {
    const char* name;
    std::vector<uint8_t> ui, text;  // empty: absent
    bool served;
  };
  // Both files have to begin with the four bytes BGFA. The last case differs from them in the
  // fourth byte alone, and its valid ui_costumes.AST must then be ignored too, so that a new UI
  // archive is never paired with the old text.
  const Case cases[] = {
      {"both", {'B', 'G', 'F', 'A', 1}, {'B', 'G', 'F', 'A', 2}, true},
      {"text missing", {'B', 'G', 'F', 'A', 1}, {}, false},
      {"text without the magic", {'B', 'G', 'F', 'A', 1}, {'B', 'G', 'F', 'X'}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Game game(std::string("costumes ") + c.name);
    const fs::path data = game.folder / "game" / "DATA";
    WriteBytes(data / "ui_costumes.AST", c.ui);
    if (!c.text.empty()) WriteBytes(data / "text_costumes.AST", c.text);
    LogLines log;
    InstallNativeQelMenu(&game.runtime, TitleUiArchivePatch(), game.user);
    EXPECT_EQ(QelMenu().costume_archives, c.served);
    // With a valid pair the costume archive takes the place of the patched one as well; otherwise
    // ui.AST falls back to the patched archive and text.AST to the game's own.
    EXPECT_EQ(game.Served("d:\\DATA\\ui.AST"), c.served ? data / "ui_costumes.AST" : game.Output());
    EXPECT_EQ(game.Served("d:\\DATA\\text.AST"), c.served ? data / "text_costumes.AST" : data / "text.AST");
    const auto installed = log.Starting("native QEL menu: installed");
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_TRUE(installed[0].ends_with(c.served ? "costumes=true" : "costumes=false")) << installed[0];
  }
}

// The screen's calls over the title's UI engine, in guest memory of an installed menu.
class QelCalls : public ::testing::Test {
 protected:
  // One game and one installation serve all tests of this suite, so guest memory carries over from
  // test to test. A test therefore sets the pause state itself before it depends on it.
  static void SetUpTestSuite() {
    game_ = new Game("calls");
    InstallNativeQelMenu(&game_->runtime, TitleUiArchivePatch(), game_->user);
  }
  static void TearDownTestSuite() { delete game_; }
  void SetUp() override { ASSERT_TRUE(QelMenu().installed); }

  uint8_t* base() { return game_->runtime.memory().virtual_membase(); }
  void Store(uint32_t address, uint32_t value) { ppc_store_u32(base(), address, value); }
  uint32_t Load(uint32_t address) { return ppc_load_u32(base(), address); }
  void SetPaused(bool paused) {
    // Both words are needed: the pointer leads to the state object, and the word at offset 72 in
    // that object holds the state, where 4 means paused and 1 running.
    Store(ui::kStatePointer, ui::kStateObject);
    Store(ui::kStateObject + 72, paused ? 4 : 1);
  }
  // Calls with these arguments; the answer as the title's engine keeps it ("-" when the call was not ours).
  std::string Call(std::vector<int32_t> args) {
    // Lays the arguments out as the engine does: a count, then one value every 8 bytes, so the
    // third argument is at kArgValues + 16. The answer's first word is cleared so that the type
    // left by an earlier call cannot be taken for this one's.
    Store(ui::kArgCount, uint32_t(args.size()));
    for (size_t i = 0; i < args.size(); ++i) Store(ui::kArgValues + 8 * uint32_t(i), uint32_t(args[i]));
    Store(ui::kAnswer, 0);
    PPCContext caller{};
    caller.r3.u64 = 0x1111;
    uint64_t r3 = 0;
    if (!HandleQelCall(caller, 0x70000000, base(), uint32_t(args.size()), r3)) return "-";
    EXPECT_EQ(r3, ui::kAnswer);
    // The answer's first word is its type: 2 means a NUL-terminated text at kAnswerText, otherwise
    // the number is in the second word. The number is read as signed, so 0xFFFFFFFF comes back as
    // "-1".
    if (Load(ui::kAnswer) == 2) return std::string(reinterpret_cast<const char*>(base() + ui::kAnswerText));
    return std::to_string(int32_t(Load(ui::kAnswer + 4)));
  }

  static Game* game_;
};
Game* QelCalls::game_ = nullptr;

TEST_F(QelCalls, AnswersFollowTheProtocolTable) {
  SetPaused(true);
  auto options = SharedGraphicsOptions();
  const uint64_t backend = options->BeginBackend(0);
  GraphicsBackendReport report;
  report.sequence = 1;
  // Only rows 6 and 7 are reported. The others keep their defaults, which is why row 0 is expected
  // to answer that the backend has not reported support.
  report.rows[6] = {true, true, "Resize the window to match"};
  report.rows[7] = {true, false, "Needs vsync off"};
  report.applied[6] = 1;
  ASSERT_TRUE(options->PublishBackendReport(backend, report));
  struct Case {
    std::vector<int32_t> args;
    std::string answer;
  };
  // The arguments are a code, a row and a third value: for 0x4B58 it selects what is asked about
  // the row, for 0x4B59 it is the value requested. Rows run from 0 to 10, so 11 is out of range,
  // while -1 is answered by 0x4B58 for questions 0 and 1. The accepted request stands after the
  // queries because it changes the shared model they read.
  const Case cases[] = {
      {{0x4B58, -1, 0}, "1"},
      {{0x4B58, -1, 1}, "1"},
      {{0x4B58, -1, 2}, "-1"},
      {{0x4B58, 6, 0}, "1"},
      {{0x4B58, 6, 1}, "1"},
      {{0x4B58, 6, 2}, "1"},
      {{0x4B58, 7, 2}, "0"},
      {{0x4B58, 5, 3}, "Graphics API [RESTART]"},
      {{0x4B58, 0, 3}, "RT Shadows"},
      {{0x4B58, 4, 4}, "N/A|N/A|N/A|N/A|N/A"},
      {{0x4B58, 6, 4}, "960x540|1280x720|1600x900|1920x1080|2560x1440|3840x2160"},
      {{0x4B58, 6, 5}, "Resize the window to match"},
      {{0x4B58, 0, 5}, "Backend has not reported support"},
      {{0x4B58, 0, 6}, "-1"},
      {{0x4B58, 11, 0}, "-1"},
      {{0x4B59, 11, 0}, "-1"},
      {{0x4B59, -1, 0}, "-1"},
      {{0x4B58, 6}, "-"},        // two arguments: the game's own function answers
      {{0x4B5A, 0, 0}, "-"},     // another code
      {{0x4B59, 6, 3}, "1"},     // a usable row while paused
      {{0x4B59, 7, 1}, "0"},     // refused by the model
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.args[0] << std::dec << " " << c.args[1]);
    EXPECT_EQ(Call(c.args), c.answer);
  }
  // The 3 comes from the accepted request {0x4B59, 6, 3}. Answering "1" is not enough; the value
  // has to arrive in the model.
  EXPECT_EQ(options->Snapshot().requested[6], 3);
}

TEST_F(QelCalls, ARequestWhileTheGameRunsIsRefusedWithoutTouchingTheModel) {
  LogLines log;
  SetPaused(false);
  // Compared with its value at the start and not with a fixed number, since the shared options may
  // already have taken requests from other tests in the same process.
  const uint64_t generation = SharedGraphicsOptions()->Snapshot().request_generation;
  EXPECT_EQ(Call({0x4B59, 5, 1}), "0");
  EXPECT_EQ(SharedGraphicsOptions()->Snapshot().request_generation, generation);
  EXPECT_TRUE(log.Contains("native QEL graphics request: row=5 value=1 accepted=false guest_paused=false overlay=false"));
  // The same request is repeated with only the pause state changed, so the refusal above can be
  // put down to the running game and not to the row or the value.
  SetPaused(true);
  EXPECT_EQ(Call({0x4B59, 5, 1}), "1");
  EXPECT_EQ(SharedGraphicsOptions()->Snapshot().request_generation, generation + 1);
  EXPECT_TRUE(log.Contains("native QEL graphics request: row=5 value=1 accepted=true guest_paused=true overlay=false"));
}

// Guest memory whose pages are unreadable except those the test opens: a wild member pointer into such a page is
// what the release guard exists for.
class ReleaseGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reserves the address range without committing memory. Any 32-bit guest address added to base
    // falls inside the block, so a stray access hits an unreadable page of this mapping and not
    // some unrelated host memory.
    void* block = mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    base = static_cast<uint8_t*>(block);
    // These two ranges are all that can be touched. The engine words that NameChar and the release
    // use have to lie in them, as do the tables and members the test builds.
    ASSERT_EQ(mprotect(base + 0x82040000, 0x1000, PROT_READ | PROT_WRITE), 0);
    ASSERT_EQ(mprotect(base + 0x90000000, 0x10000, PROT_READ | PROT_WRITE), 0);
  }
  void TearDown() override { munmap(base, kSize); }
  void Store(uint32_t address, uint32_t value) { ppc_store_u32(base, address, value); }
  uint32_t Load(uint32_t address) { return ppc_load_u32(base, address); }
  int32_t NameChar(int32_t index) {
    Store(ui::kArgCount, 1);
    Store(ui::kArgValues, uint32_t(index));
    PPCContext ctx{};
    KxNativeCostumeNameChar(ctx, base);
    return int32_t(Load(ui::kAnswer + 4));
  }

  // The whole 32-bit guest space plus 64 KiB, so that a word read starting at the last guest
  // addresses still ends inside the block.
  static constexpr size_t kSize = 0x100000000ull + 0x10000;
  uint8_t* base = nullptr;
};

TEST_F(ReleaseGuard, InvalidMembersAreClearedWithoutReadingUnreadablePages) {
  SetCostumeOperations({nullptr, nullptr, [](int32_t slot) { return slot == 1 ? std::string("Midnight Runner") : ""; },
                        nullptr, nullptr});
  // The index packs slot and position as slot * 32 + position: 37 = 1 * 32 + 5, and character 5 of
  // "Midnight Runner", counted from 0, is 'g'. A negative index belongs to no slot and gives 0.
  EXPECT_EQ(NameChar(37), 'g');  // slot 1, position 5
  EXPECT_EQ(NameChar(95), 0);    // slot 2, position 31: past any name
  EXPECT_EQ(NameChar(-1), 0);
  ASSERT_TRUE(CostumeMenuUsed());

  // A member table holds the count in its first word and the address of the entries in its second.
  // Entries are 8 bytes long with the member pointer in their second word, so entry 2 keeps its
  // pointer at 0x90000100 + 2 * 8 + 4 = 0x90000114.
  constexpr uint32_t kTable = 0x90000000, kEntries = 0x90000100;
  struct Member {
    uint32_t pointer;
    bool kept;
  };
  const Member members[] = {
      {0x90001000, true},   // valid: its table's second word is guest code
      {0x0, true},          // empty: skipped
      {0xA0000000, false},  // an unreadable page
      {0x90002000, false},  // its table lies on an unreadable page
      {0x90003000, false},  // its table's second word is no guest code
      {0x800, false},       // below 0x1000
  };
  // A member's first word points to its function table, whose second word has to be guest code.
  // Here 0x90001000 leads to 0x90001100, and the word at 0x90001104 is 0x82100000, which passes.
  Store(0x90001000, 0x90001100);
  Store(0x90001104, 0x82100000);
  Store(0x90002000, 0xB0000000);
  Store(0x90003000, 0x90003100);
  Store(0x90003104, 0x12345678);
  Store(kTable, uint32_t(std::size(members)));
  Store(kTable + 4, kEntries);
  for (size_t i = 0; i < std::size(members); ++i) Store(kEntries + 8 * uint32_t(i) + 4, members[i].pointer);
  Store(ui::kReleased, 0);
  LogLines log;
  PPCContext ctx{};
  ctx.r3.u64 = kTable;
  sub_82697398(ctx, base);
  for (size_t i = 0; i < std::size(members); ++i) {
    SCOPED_TRACE(i);
    // The game's release clears what it released, so every slot ends 0; only valid members reached it.
    EXPECT_EQ(Load(kEntries + 8 * uint32_t(i) + 4), 0u);
  }
  // Zeroed slots look the same whether the guard or the release cleared them. This count tells
  // them apart: of the six entries, one reached the game's release.
  EXPECT_EQ(Load(ui::kReleased), 1u);
  // The logged address is that of the slot, not the bad pointer in it. Entries 2 to 5 are reported
  // in order, and the empty entry 1 at 9000010C logs nothing.
  EXPECT_EQ(log.Starting("native costume menu: skipped invalid Qel member release at"),
            (std::vector<std::string>{"native costume menu: skipped invalid Qel member release at 90000114",
                                      "native costume menu: skipped invalid Qel member release at 9000011C",
                                      "native costume menu: skipped invalid Qel member release at 90000124",
                                      "native costume menu: skipped invalid Qel member release at 9000012C"}));

  // A table of 5000 members is not the guard's to check: the game's function gets it unchanged.
  Store(kTable, 5000);
  // 5000 entries of 8 bytes end at 0x90009D40, still within the opened range, so it is the count
  // that keeps the guard away and not an unreadable table.
  Store(kEntries + 4, 0xA0000000);
  // Calls the guard by itself: the game's function would go on to follow the wild pointer just
  // stored in entry 0.
  EXPECT_NO_FATAL_FAILURE(GuardMemberRelease(base, kTable));
  EXPECT_EQ(Load(kEntries + 4), 0xA0000000u);
}

}  // namespace
