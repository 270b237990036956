// Frame dump decisions without a device: the A/B swap list and when the one whole-frame dump is taken.
#include "native_renderer/d3d12/frame_dumps.h"

#include <gtest/gtest.h>

namespace {

using aerolith::native::FrameDumpSettings;
using aerolith::native::ParseAbSwapList;
using aerolith::native::WholeFrameDumpDue;

TEST(FrameDumpsTest, AbSwapListKeepsEveryItemWithANumber) {
  struct Case {
    const char* text;
    std::vector<uint64_t> list;
  };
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
    void (*change)(FrameDumpSettings&);
    bool dump_done;
    uint64_t swap;
    double ms;
    bool due;
  };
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

}  // namespace
