// The robot's own verdict on the episode open at its run's end, from its tick's events.

#include "episode_control.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace teleop::tools {
namespace {

TeleopEvent episode(const char* action) {
  return {"episode", std::string(R"({"action":")") + action + R"(","episode_id":"e1"})"};
}
TeleopEvent safe_state(const char* state, const char* reason) {
  return {"safe_state", std::string(R"({"state":")") + state + R"(","reason":")" + reason +
                            R"(","source":null})"};
}

struct Case {
  const char* name;
  std::vector<TeleopEvent> events;
  bool open;
  std::string broken;  // what the verdict names; empty for a success
};

TEST(EpisodeControl, TheVerdictNamesWhatBrokeControlFirst) {
  const TeleopEvent active = safe_state("active", "none");
  const Case cases[] = {
      {"held throughout", {active, episode("start")}, true, ""},
      {"no episode", {active}, false, ""},
      {"ended", {active, episode("start"), episode("end")}, false, ""},
      {"held for want of commands",
       {active, episode("start"), safe_state("holding", "starvation"), active},
       true,
       "the arm held for want of commands (starvation)"},
      {"a stall",
       {active, episode("start"), safe_state("holding", "stalled")},
       true,
       "the arm held for want of commands (stalled)"},
      // The hold before the first command of an episode is not control lost.
      {"holding before it was ever active",
       {episode("start"), safe_state("holding", "starvation"), active},
       true,
       ""},
      {"holding for another reason",
       {active, episode("start"), safe_state("holding", "deadman")},
       true,
       ""},
      {"an e-stop, first of two",
       {active, episode("start"), safe_state("estopped", "estop"), {"disconnected", "{}"}},
       true,
       "the robot was e-stopped"},
      {"the link lost",
       {active, episode("start"), {"disconnected", "{}"}},
       true,
       "the link to the room was lost"},
      {"control released",
       {active, episode("start"), {"released", "{}"}},
       true,
       "control was released"},
      // What broke the last episode does not reach the next one.
      {"a new episode starts whole",
       {active, episode("start"), {"released", "{}"}, episode("end"), episode("start")},
       true,
       ""},
      {"between episodes", {active, {"disconnected", "{}"}, episode("start")}, true, ""},
      {"unreadable payloads are passed over",
       {active, episode("start"), {"safe_state", "not json"}, {"episode", "[]"}},
       true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EpisodeControl control;
    control.seen(c.events);
    EXPECT_EQ(control.open(), c.open);
    EXPECT_EQ(control.broken(), c.broken);
  }
}

// Events arrive a tick at a time: what broke control stays until the episode ends.
TEST(EpisodeControl, WhatBrokeControlStaysAcrossTicks) {
  EpisodeControl control;
  control.seen({safe_state("active", "none"), episode("start")});
  control.seen({safe_state("holding", "starvation")});
  control.seen({safe_state("active", "none")});
  control.seen({{"disconnected", "{}"}});
  EXPECT_EQ(control.broken(), "the arm held for want of commands (starvation)");
  control.seen({episode("end")});
  EXPECT_FALSE(control.open());
}

}  // namespace
}  // namespace teleop::tools
