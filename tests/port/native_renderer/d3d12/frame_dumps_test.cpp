// Frame dump decisions without a device: the A/B swap list, when the one whole-frame dump is taken, and when a
// pass end dumps.
#include "native_renderer/d3d12/frame_dumps.h"

#include <gtest/gtest.h>

namespace {

using aerolith::native::FrameDumpSettings;
using aerolith::native::ParseAbSwapList;
using aerolith::native::PassEndDump;
using aerolith::native::PassEndDumpDue;
using aerolith::native::WholeFrameDumpDue;

// Tables of cases drive the dump decisions, which depend on nothing but their arguments: the
// settings, whether a dump was already taken, the current swap or pass, and the elapsed
// milliseconds. Each case starts from default settings, in which every dump is off, and changes
// just the fields it names. The swap list parser is checked in the same way. The file name test
// differs: its calls share one set of taken names, so their order decides the results.
TEST(FrameDumpsTest, AbSwapListKeepsEveryItemWithANumber) {
  struct Case {
    const char* text;
    std::vector<uint64_t> list;
  };
  // Items keep their order and their duplicates, and an item that yields no number is dropped
  // without ending the parse. Leading blanks and trailing letters do no harm: " 20" gives 20 and
  // "12abc" gives 12. The twenty nines exceed the largest 64-bit value, so that item is dropped
  // too and only 4 remains.
  const Case cases[] = {
      {"", {}},        {"10, 20,x,30", {10, 20, 30}}, {"5,,7", {5, 7}},
      {"7,7", {7, 7}}, {"12abc,+3", {12, 3}},         {"99999999999999999999,4", {4}},  // out of range
      {",", {}},       {"-1", {UINT64_MAX}},  // a sign is accepted, and negation wraps as std::stoull does
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseAbSwapList(c.text), c.list);
  }
}

TEST(FrameDumpsTest, AWholeFrameDumpIsTakenAtTheDumpSwapOrAfterItsTimeUnlessAnotherDumpIsChosen) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*change)(FrameDumpSettings&);
    bool dump_done;
    uint64_t swap;
    double ms;
    bool due;
  };
  // The dump swap must match exactly: 40 is due at swap 40 and not at 41. The time is in seconds
  // and its limit is inclusive: 10 s is reached at 10000 ms but not at 9999. A time left unset
  // never comes, even at 1e9 ms. An index of 0 already counts as a chosen dump, as the resolve
  // case shows, so a test for non-zero would be wrong there.
  const Case cases[] = {
      {"nothing set", [](FrameDumpSettings&) {}, false, 40, 1e9, false},
      {"dump swap", [](FrameDumpSettings& s) { s.dump_swap = 40; }, false, 40, 0, true},
      {"another swap", [](FrameDumpSettings& s) { s.dump_swap = 40; }, false, 41, 0, false},
      {"dump swap after a pass", [](FrameDumpSettings& s) { s.dump_swap = 40, s.dump_after_pass = 3; }, false, 40, 0,
       false},
      {"already dumped", [](FrameDumpSettings& s) { s.dump_swap = 40; }, true, 40, 0, false},
      {"time reached", [](FrameDumpSettings& s) { s.dump_frame_at_s = 10; }, false, 1, 10000, true},
      {"time not reached", [](FrameDumpSettings& s) { s.dump_frame_at_s = 10; }, false, 1, 9999, false},
      {"time with a draw dump", [](FrameDumpSettings& s) { s.dump_frame_at_s = 10, s.dump_before_draw = 5; }, false, 1,
       20000, false},
      {"time with a resolve dump", [](FrameDumpSettings& s) { s.dump_frame_at_s = 10, s.dump_before_resolve = 0; },
       false, 1, 20000, false},
      {"time with a shader dump", [](FrameDumpSettings& s) { s.dump_frame_at_s = 10, s.dump_vs = true; }, false, 1,
       20000, false},
      {"time while watching", [](FrameDumpSettings& s) { s.dump_frame_at_s = 10, s.watch_blue = true; }, false, 1,
       20000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameDumpSettings settings;
    c.change(settings);
    EXPECT_EQ(WholeFrameDumpDue(settings, c.dump_done, c.swap, c.ms), c.due);
  }
}

TEST(FrameDumpsTest, APassEndDumpsInASeriesFromPassFourOrOnceAfterTheChosenPass) {
  constexpr auto kNone = PassEndDump::kNone, kSeries = PassEndDump::kSeries, kSingle = PassEndDump::kSingle;
  struct Case {
    const char* name;
    void (*change)(FrameDumpSettings&);
    bool dump_done, series_started;
    uint32_t pass;
    double ms;
    PassEndDump due;
  };
  // Static, so that the lambdas in the table can call series and after5 without a capture and
  // still convert to function pointers. A dump_after_pass of 99 selects the series instead of
  // naming a pass.
  static constexpr auto series = [](FrameDumpSettings& s) { s.dump_after_pass = 99, s.dump_frame_at_s = 10; };
  static constexpr auto after5 = [](FrameDumpSettings& s) { s.dump_after_pass = 5, s.dump_frame_at_s = 10; };
  // With the time reached, an unstarted series waits for pass 4 exactly, so pass 5 gives nothing;
  // once started it dumps at any pass, 1 as well as 9, until dump_done ends it. The single dump
  // needs its own pass number, the time and no earlier dump. Both need a time to be set. In the
  // last case -1 converted to uint32_t equals 0xFFFFFFFF, so comparing the numbers alone would
  // wrongly match.
  const Case cases[] = {
      {"nothing set", [](FrameDumpSettings&) {}, false, false, 4, 1e9, kNone},
      {"series starts at pass 4", series, false, false, 4, 10000, kSeries},
      {"series not before pass 4", series, false, false, 3, 10000, kNone},
      {"series not at pass 5 first", series, false, false, 5, 10000, kNone},
      {"series goes on after pass 4", series, false, true, 9, 10000, kSeries},
      {"series goes on at a lower pass", series, false, true, 1, 10000, kSeries},
      {"series before its time", series, false, false, 4, 9999, kNone},
      {"series after the frame dump", series, true, true, 4, 10000, kNone},
      {"series without a time", [](FrameDumpSettings& s) { s.dump_after_pass = 99; }, false, true, 4, 1e9, kNone},
      // The series ignores the other dumps; the single dump gives way to them.
      {"series with a draw dump", [](FrameDumpSettings& s) { series(s), s.dump_before_draw = 0; }, false, false, 4,
       10000, kSeries},
      {"after the chosen pass", after5, false, false, 5, 10000, kSingle},
      {"after another pass", after5, false, false, 4, 10000, kNone},
      {"after the pass once", after5, true, false, 5, 10000, kNone},
      {"after the pass before its time", after5, false, false, 5, 9999, kNone},
      {"after the pass without a time", [](FrameDumpSettings& s) { s.dump_after_pass = 5; }, false, false, 5, 1e9,
       kNone},
      {"after the pass with a draw dump", [](FrameDumpSettings& s) { after5(s), s.dump_before_draw = 0; }, false, false,
       5, 10000, kNone},
      {"after the pass with a resolve dump", [](FrameDumpSettings& s) { after5(s), s.dump_before_resolve = 0; }, false,
       false, 5, 10000, kNone},
      {"after the pass with a shader dump", [](FrameDumpSettings& s) { after5(s), s.dump_vs = true; }, false, false, 5,
       10000, kNone},
      {"after the pass while watching", [](FrameDumpSettings& s) { after5(s), s.watch_blue = true; }, false, false, 5,
       10000, kNone},
      {"after pass 0", [](FrameDumpSettings& s) { s.dump_after_pass = 0, s.dump_frame_at_s = 10; }, false, false, 0,
       10000, kSingle},
      // Off (-1) is no pass number, not even the guest's 0xFFFFFFFF.
      {"off", [](FrameDumpSettings& s) { s.dump_frame_at_s = 10; }, false, false, 0xFFFFFFFFu, 10000, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameDumpSettings settings;
    c.change(settings);
    EXPECT_EQ(PassEndDumpDue(settings, c.dump_done, c.series_started, c.pass, c.ms), c.due);
  }
}

}  // namespace

namespace {

TEST(FrameDumpNames, SurfacesOnOneTileAtOneSizeNeverShareAFile) {
  std::set<std::string> taken;
  // The initialisers run from first to last, each call adding its result to taken. The first gets
  // the plain stem, and the next two find it used and append their format, 2 and 0. The depth
  // surface has a plain stem of its own, so its format 255 does not appear.
  const std::string names[] = {
      aerolith::native::UniqueSurfaceDumpStem(taken, 0x10, 64, 32, false, 0, 0x1),
      aerolith::native::UniqueSurfaceDumpStem(taken, 0x10, 64, 32, false, 2, 0x2),
      // Same format again, another sample count: only the key tells them apart.
      aerolith::native::UniqueSurfaceDumpStem(taken, 0x10, 64, 32, false, 0, 0x1003),
      aerolith::native::UniqueSurfaceDumpStem(taken, 0x10, 64, 32, true, 255, 0x4),
  };
  EXPECT_EQ(names[0], "surf_00000010_64x32_color");
  EXPECT_EQ(names[1], "surf_00000010_64x32_color_f2");
  EXPECT_EQ(names[2], "surf_00000010_64x32_color_f0");
  EXPECT_EQ(names[3], "surf_00000010_64x32_depth");
  // Both the plain stem and the one with _f0 are taken by now, so the key is appended in hex as
  // the last resort.
  EXPECT_EQ(aerolith::native::UniqueSurfaceDumpStem(taken, 0x10, 64, 32, false, 0, 0x2003),
            "surf_00000010_64x32_color_f0_k2003");
  // Five calls left five entries, so each call recorded its name and no two were equal.
  EXPECT_EQ(taken.size(), 5u);
}

}  // namespace
