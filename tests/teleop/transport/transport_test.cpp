/*
 * Checks the text of transport errors, the names and kinds of lanes, and how dispatch_outgoing
 * turns an outgoing frame into one call on a transport. The dispatch tests run each frame against
 * a fake that records the call and then succeeds or returns a preset error. They then compare the
 * recorded call and the captured debug lines with a table row. The log capture lives as long as
 * the fixture and is shared by the rows of a test, so it is cleared before each frame, while the
 * fake is built anew for each row.
 */
#include "teleop/transport/transport.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/null_transport.hpp"

namespace teleop::transport_test {
namespace {

TEST(TransportError, DisplayTexts) {
  struct Case {
    TransportError error;
    const char* text;
  };
  // The kind decides the wording: room text is passed through bare, while decode puts "decode: "
  // in front, so "bad jpeg" becomes "decode: bad jpeg". no_producer takes only the camera name and
  // builds the sentence around it.
  const Case cases[] = {
      {TransportError::not_connected("left the room"), "not connected: left the room"},
      {TransportError::not_connected("not a data lane"), "not connected: not a data lane"},
      {TransportError::room("data payload 20000 bytes exceeds 15360 byte limit"),
       "data payload 20000 bytes exceeds 15360 byte limit"},
      {TransportError::decode("bad jpeg"), "decode: bad jpeg"},
      {TransportError::no_producer("wrist"), "publishing camera wrist produced no producer"},
      {TransportError::join("timed out"), "join failed: timed out"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
  // Pins the numeric value of Join, so reordering the enumerators or inserting one ahead of it
  // fails here.
  EXPECT_EQ(static_cast<int>(TransportError::Kind::Join), 4);
}

TEST(TransportLane, NamesAndDataLanes) {
  EXPECT_EQ(lane_name(Lane::Unreliable), "Unreliable");
  EXPECT_EQ(lane_name(Lane::Reliable), "Reliable");
  EXPECT_EQ(lane_name(Lane::Control), "Control");
  EXPECT_EQ(lane_name(Lane::Rec), "Rec");
  EXPECT_TRUE(is_data_lane(Lane::Unreliable));
  EXPECT_TRUE(is_data_lane(Lane::Reliable));
  EXPECT_FALSE(is_data_lane(Lane::Control));
  EXPECT_FALSE(is_data_lane(Lane::Rec));
}

// Records what dispatch_outgoing asks of a transport; can be told to fail.
class FakeTransport : public testing::NullTransport {
 public:
  struct Call {
    std::string op;
    std::string body;  // payload bytes or compact JSON
    // nullopt means that no recipients were named, which is a different value from an empty list.
    std::optional<std::vector<std::string>> recipients;
    // Only send stores the lane it was given; the other operations store a fixed one, so comparing
    // it tells something only for send.
    Lane lane = Lane::Unreliable;
  };

  // While set, every overridden send or publish returns this error, after recording the call.
  std::optional<TransportError> fail_with;
  std::vector<Call> calls;
  LinkStats stats;

  std::string local_id() const override { return "me-1"; }
  TransportStatus send(Lane lane, std::string_view payload) override {
    // Copies the payload, because a string_view does not keep the caller's bytes alive until the
    // test looks at them. Recording comes before result(), so a failing call is still counted.
    calls.push_back({"send", std::string(payload), std::nullopt, lane});
    return result();
  }
  TransportStatus publish_ctl(const Json& msg,
                              const std::optional<std::vector<std::string>>& recipients) override {
    calls.push_back({"ctl", write_json(msg), recipients, Lane::Control});
    return result();
  }
  TransportStatus publish_rec(const Json& msg) override {
    calls.push_back({"rec", write_json(msg), std::nullopt, Lane::Rec});
    return result();
  }
  TransportStatus publish_stats(const Json& msg) override {
    calls.push_back({"stats", write_json(msg), std::nullopt, Lane::Rec});
    return result();
  }
  LinkStats link_stats() const override { return stats; }

 private:
  TransportStatus result() const {
    if (fail_with) return err(*fail_with);
    return ok_unit;
  }
};

TEST(TransportContract, ProvidedOperationsReadTheLinkStats) {
  FakeTransport t;
  EXPECT_EQ(t.rtt_ms(), std::nullopt);
  // Changed after the first read, so the second rtt_ms() passes only if it asks link_stats() again
  // instead of keeping the earlier answer.
  t.stats.transport_rtt_ms = 12.5;
  EXPECT_EQ(t.rtt_ms(), 12.5);
  EXPECT_TRUE(t.request_stats().empty());
}

// Captures debug lines of the transport target while a test runs.
class DispatchTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body. Without this check, rows that expect no log line
  // would pass even if nothing were being captured.
  void SetUp() override { ASSERT_TRUE(logs_.installed()); }
  std::vector<std::string> lines() const { return logs_.lines(); }

  // Other targets are switched off, so an empty capture means silence from this target only.
  testing::LogCapture logs_{"off,zentrova_teleop::transport=debug"};
};

TEST_F(DispatchTest, RoutesEachLaneToItsOperation) {
  struct Case {
    const char* name;
    OutgoingFrame frame;
    std::string op;  // empty: nothing is called
    std::string body;
    std::optional<std::vector<std::string>> recipients;
    std::string log;  // expected debug line, empty for none
  };
  // The length is given because the second byte is zero; built from the bare literal, the string
  // would end after \x01 and hold one byte instead of four.
  const std::string binary("\x01\x00\xff\x10", 4);
  // Expected JSON has its keys in alphabetical order, whatever order the frame used. A text
  // participant such as "pilot-2" becomes the one-entry recipient list and also stays in the body;
  // the number 7 stays in the body but gives nullopt. The 200 nested brackets are balanced, so
  // that row is rejected for depth, not for syntax.
  const Case cases[] = {
      {"unreliable", {Lane::Unreliable, binary}, "send", binary, std::nullopt, ""},
      {"reliable", {Lane::Reliable, "\x09rows"}, "send", "\x09rows", std::nullopt, ""},
      {"ctl to one peer keeps participant",
       {Lane::Control, R"({"participant":"pilot-2","op":"grant","lease":"0000002a"})"},
       "ctl",
       R"({"lease":"0000002a","op":"grant","participant":"pilot-2"})",
       std::vector<std::string>{"pilot-2"},
       ""},
      {"ctl participant not a string goes to all",
       {Lane::Control, R"({"participant":7,"op":"deny"})"},
       "ctl",
       R"({"op":"deny","participant":7})",
       std::nullopt,
       ""},
      {"ctl without participant",
       {Lane::Control, R"({"op":"claim"})"},
       "ctl",
       R"({"op":"claim"})",
       std::nullopt,
       ""},
      {"ctl that is not an object", {Lane::Control, "[1,2]"}, "ctl", "[1,2]", std::nullopt, ""},
      {"rec",
       {Lane::Rec, R"({"op":"ev","kind":"estop"})"},
       "rec",
       R"({"kind":"estop","op":"ev"})",
       std::nullopt,
       ""},
      {"ctl not json",
       {Lane::Control, "{not json"},
       "",
       "",
       std::nullopt,
       "zentrova_teleop::transport undecodable Control payload from the core"},
      {"rec not json",
       {Lane::Rec, ""},
       "",
       "",
       std::nullopt,
       "zentrova_teleop::transport undecodable Rec payload from the core"},
      {"rec too deep",
       {Lane::Rec, std::string(200, '[') + std::string(200, ']')},
       "",
       "",
       std::nullopt,
       "zentrova_teleop::transport undecodable Rec payload from the core"},
      // The cores hand control messages over as values: published as they are.
      {"ctl value to one peer",
       OutgoingFrame::json(
           Lane::Control, Json{{"op", "grant"}, {"lease", "0000002a"}, {"participant", "pilot-2"}}),
       "ctl", R"({"lease":"0000002a","op":"grant","participant":"pilot-2"})",
       std::vector<std::string>{"pilot-2"}, ""},
      {"ctl value with a participant that is not text",
       OutgoingFrame::json(Lane::Control, Json{{"op", "deny"}, {"participant", 7}}), "ctl",
       R"({"op":"deny","participant":7})", std::nullopt, ""},
      {"ctl value that is not an object", OutgoingFrame::json(Lane::Control, Json::array({1, 2})),
       "ctl", "[1,2]", std::nullopt, ""},
      {"rec value", OutgoingFrame::json(Lane::Rec, Json{{"op", "ev"}, {"kind", "estop"}}), "rec",
       R"({"kind":"estop","op":"ev"})", std::nullopt, ""},
      {"a value is used, the bytes beside it are not read",
       {Lane::Control, "{not json", Json{{"op", "claim"}}},
       "ctl",
       R"({"op":"claim"})",
       std::nullopt,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    FakeTransport t;
    dispatch_outgoing(t, c.frame);
    if (c.op.empty()) {
      EXPECT_TRUE(t.calls.empty());
    } else {
      // Must be fatal, since calls[0] is read next; a failure also ends the loop, leaving later
      // rows unchecked.
      ASSERT_EQ(t.calls.size(), 1u);
      EXPECT_EQ(t.calls[0].op, c.op);
      EXPECT_EQ(t.calls[0].body, c.body);
      EXPECT_EQ(t.calls[0].recipients, c.recipients);
      if (c.op == "send") {
        EXPECT_EQ(t.calls[0].lane, c.frame.lane);
      }
    }
    if (c.log.empty()) {
      EXPECT_TRUE(lines().empty());
    } else {
      // Comparing the whole list also catches a line logged twice.
      EXPECT_EQ(lines(), std::vector<std::string>{c.log});
    }
  }
}

TEST_F(DispatchTest, FailuresAreLoggedAndSwallowed) {
  struct Case {
    OutgoingFrame frame;
    TransportError error;
    std::string log;
  };
  // The line says "send" for the data lanes and "publish" for Control and Rec, then the lane name,
  // then the error's message(). A room error "closed" thus ends in "failed: closed", while
  // not_connected brings its own prefix.
  const Case cases[] = {
      {{Lane::Unreliable, "x"},
       TransportError::not_connected("left the room"),
       "zentrova_teleop::transport send on Unreliable failed: not connected: left the room"},
      {{Lane::Reliable, "x"},
       TransportError::room("data payload 20000 bytes exceeds 15360 byte limit"),
       "zentrova_teleop::transport send on Reliable failed: data payload 20000 bytes exceeds 15360 "
       "byte limit"},
      {{Lane::Control, R"({"op":"claim"})"},
       TransportError::not_connected("left the room"),
       "zentrova_teleop::transport publish on Control failed: not connected: left the room"},
      {{Lane::Rec, R"({"op":"ev"})"},
       TransportError::room("closed"),
       "zentrova_teleop::transport publish on Rec failed: closed"},
      {OutgoingFrame::json(Lane::Control, Json{{"op", "claim"}}),
       TransportError::not_connected("left the room"),
       "zentrova_teleop::transport publish on Control failed: not connected: left the room"},
  };
  for (const auto& c : cases) {
    logs_.clear();
    FakeTransport t;
    t.fail_with = c.error;
    dispatch_outgoing(t, c.frame);
    // Exactly one call shows that the frame did reach the transport and was not tried again after
    // the error.
    EXPECT_EQ(t.calls.size(), 1u);
    EXPECT_EQ(lines(), std::vector<std::string>{c.log});
  }
}

}  // namespace
}  // namespace teleop::transport_test
