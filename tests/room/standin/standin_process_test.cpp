// The C++ side of the room stand-in: it starts, says where it listens and takes commands.
#include "room/standin/standin_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace teleop::test::standin_process_test {
namespace {

TEST(StandInProcess, StartsWithPortsCaAndControl) {
  StandInProcess standin;
  ASSERT_TRUE(standin.up()) << standin.output();
  EXPECT_GT(standin.ws_port(), 0);
  EXPECT_GT(standin.https_port(), 0);
  EXPECT_TRUE(std::filesystem::exists(standin.ca_path()));
  EXPECT_EQ(standin.signaling_url(), "wss://127.0.0.1:" + std::to_string(standin.ws_port()));

  const auto state = standin.command("state");
  ASSERT_TRUE(state.has_value()) << standin.output();
  // Matching from position 0 relies on the fixed key order of the reply, and on room1 being the
  // first room when no --room is passed.
  EXPECT_EQ(state->rfind(R"({"event":"done","command":"state","rooms":[{"id":"room1")", 0), 0u)
      << *state;
  // command() returns an error line just as it returns a done line, so a refused command still has
  // a value.
  const auto refused = standin.command("notify nobody meetingStateChanged {}");
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find(R"("reason":"no peer nobody")"), std::string::npos) << *refused;
  // The refusal also appears in the process output, which is a separate channel from the control
  // connection.
  EXPECT_TRUE(standin.wait_for_line(R"({"event":"error","command":"notify")").has_value());
}

TEST(StandInProcess, PassesExtraArguments) {
  StandInProcess standin({"--room", "other=secret-token", "--plain-ws"});
  ASSERT_TRUE(standin.up()) << standin.output();
  const auto state = standin.command("state");
  ASSERT_TRUE(state.has_value());
  // The search covers the whole reply, so the position of the added room among the others does not
  // matter.
  EXPECT_NE(state->find(R"("id":"other")"), std::string::npos) << *state;
}

}  // namespace
}  // namespace teleop::test::standin_process_test
