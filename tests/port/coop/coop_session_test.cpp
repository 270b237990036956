/*
 * Drives the join and leave state machine without running scripts: a test asks for the next action
 * at a revision, marks it as started and records a chosen outcome. The session word is folded
 * along beside it. The last test covers the feature gates, whose answers stay fixed for the
 * process, so the order of its statements is part of the test.
 */
#include <gtest/gtest.h>

#include <vector>

#include "coop_split.h"

namespace {

using aerolith::coop::CoopSession;
using aerolith::coop::NextSessionWord;
using aerolith::coop::ScriptOutcome;
using aerolith::coop::SessionAction;

// One step of the runner: ask for an action at a revision and, when there is one, start it and record its outcome.
struct Step {
  // The revision counts toggle presses: odd asks for P2 to be in, even for P2 to be out.
  uint64_t revision;
  SessionAction expected;
  ScriptOutcome outcome;  // recorded when expected is not None
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
  bool active, spawned, blocked;
  // Bit 0 is the active bit and the bits above count succeeded scripts: a join gives 1 * 2 + 1 =
  // 3, the leave after it 2 * 2 = 4. A failed join leaves the word at 0.
  uint64_t word;  // the session word after the steps, starting from 0
};

TEST(CoopSession, F2SequencesDriveJoinAndLeave) {
  constexpr auto N = SessionAction::kNone, J = SessionAction::kJoin, L = SessionAction::kLeave;
  constexpr auto R = ScriptOutcome::kNotReady, S = ScriptOutcome::kSucceeded, F = ScriptOutcome::kFailed;
  // A failed join still counts as spawned, so a leave has to clean up before another join, even
  // when the new revision is odd again. A failure blocks its own revision; a different one lifts
  // the block.
  const Sequence sequences[] = {
      {"nothing wanted", {{0, N, S}}, false, false, false, 0},
      {"join", {{1, J, S}, {1, N, S}}, true, true, false, 3},
      {"join then leave", {{1, J, S}, {2, L, S}, {2, N, S}}, false, false, false, 4},
      {"two presses before the first run", {{2, N, S}}, false, false, false, 0},
      {"not ready, retried, then joined", {{1, J, R}, {1, J, R}, {1, J, S}}, true, true, false, 3},
      {"failed join blocks its revision", {{1, J, F}, {1, N, S}}, false, true, true, 0},
      {"failed join cleaned up by the next press", {{1, J, F}, {2, L, S}, {2, N, S}}, false, false, false, 2},
      {"and a further press joins afresh", {{1, J, F}, {2, L, S}, {3, J, S}}, true, true, false, 5},
      {"odd again while spawned: leave first", {{1, J, F}, {3, L, S}, {3, J, S}}, true, true, false, 5},
      {"failed leave blocks until the next press", {{1, J, S}, {2, L, F}, {2, N, S}, {4, L, S}}, false, false, false,
       4},
      {"leave not ready keeps P2", {{1, J, S}, {2, L, R}, {2, L, S}}, false, false, false, 4},
      {"rejoin after leave", {{1, J, S}, {2, L, S}, {3, J, S}, {4, L, S}}, false, false, false, 8},
  };
  for (const auto& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    CoopSession session;
    uint64_t word = 0;
    for (size_t i = 0; i < sequence.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = sequence.steps[i];
      const SessionAction action = session.NextAction(step.revision);
      ASSERT_EQ(action, step.expected);
      // With no action there is no script, so the outcome written in such a step is a filler and
      // is not recorded.
      if (action == SessionAction::kNone) continue;
      session.NoteScriptStarting(action);
      EXPECT_EQ(session.NextAction(step.revision), SessionAction::kNone) << "a running script is never started twice";
      session.RecordOutcome(action, step.outcome);
      word = NextSessionWord(word, step.outcome, session.active());
    }
    EXPECT_EQ(session.active(), sequence.active);
    EXPECT_EQ(session.spawned(), sequence.spawned);
    EXPECT_EQ(session.blocked(), sequence.blocked);
    EXPECT_EQ(word, sequence.word);
  }
}

TEST(CoopSession, RecordOutcomeTable) {
  struct Case {
    SessionAction kind;
    ScriptOutcome outcome;
    bool before_spawned;
    bool active, spawned, blocked;
  };
  constexpr auto J = SessionAction::kJoin, L = SessionAction::kLeave;
  const Case cases[] = {
      {J, ScriptOutcome::kNotReady, true, false, false, false},
      {L, ScriptOutcome::kNotReady, true, false, true, false},
      {J, ScriptOutcome::kSucceeded, false, true, true, false},
      {J, ScriptOutcome::kFailed, false, false, true, true},
      {L, ScriptOutcome::kSucceeded, true, false, false, false},
      {L, ScriptOutcome::kFailed, true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.kind) << "/" << int(c.outcome));
    CoopSession session;
    // Starting a join is enough to mark P2 as spawned, before any outcome is known. A join that
    // was not ready takes the mark back, whereas a failed one keeps it.
    if (c.before_spawned) session.NoteScriptStarting(SessionAction::kJoin);
    session.NoteScriptStarting(c.kind);
    session.RecordOutcome(c.kind, c.outcome);
    EXPECT_EQ(session.active(), c.active);
    EXPECT_EQ(session.spawned(), c.spawned);
    EXPECT_EQ(session.blocked(), c.blocked);
  }
  CoopSession session;
  // An outcome for no action must not block the session, even when it is a failure.
  session.RecordOutcome(SessionAction::kNone, ScriptOutcome::kFailed);
  EXPECT_FALSE(session.blocked());
}

TEST(CoopGates, AreEvaluatedOnceAndNeedEverySettingOfTheirRow) {
  FLAGS_kx_coop_input = true;
  FLAGS_kx_coop_second_camera = true;
  FLAGS_kx_coop_idle = true;
  EXPECT_TRUE(aerolith::coop::IdleEnabled());
  EXPECT_FALSE(aerolith::coop::SplitEnabled()) << "transport and split preview are off";
  // Later changes have no effect on an evaluated gate.
  FLAGS_kx_coop_split_preview = true;
  // SplitEnabled was already answered with false, so raising its missing settings now cannot turn
  // it on. RadarEnabled is asked for the first time after this and does see them.
  FLAGS_kx_coop_camera_transport = true;
  FLAGS_kx_coop_idle = false;
  EXPECT_FALSE(aerolith::coop::SplitEnabled());
  EXPECT_TRUE(aerolith::coop::IdleEnabled());
  // A gate first asked now sees the current settings.
  EXPECT_TRUE(aerolith::coop::RadarEnabled());
  EXPECT_FALSE(aerolith::coop::StaminaPreviewEnabled());
  // This restores the flags but not the gates; tests that run later in the same process get the
  // answers fixed here.
  FLAGS_kx_coop_input = false;
  FLAGS_kx_coop_second_camera = false;
  FLAGS_kx_coop_split_preview = false;
  FLAGS_kx_coop_camera_transport = false;
}

}  // namespace
