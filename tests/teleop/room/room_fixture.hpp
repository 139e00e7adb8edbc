// A joined room transport over a fake session, for the room transport tests.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fake_session.hpp"
#include "recording_handler.hpp"
#include "teleop/room/zentrova_transport.hpp"

namespace teleop::testing {

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied at once, because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = std::string(old);
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Not copied: the name has to outlive this object, as a string literal does.
  const char* name_;
  // Empty when the variable was unset before, so the destructor unsets it instead of leaving an
  // empty string.
  std::optional<std::string> old_;
};

inline TransportJoin test_settings(std::string role = "leader") {
  TransportJoin s;
  s.room.token = "tok-secret";
  s.room.meeting_id = "room-1";
  s.room.participant_name = "peer";
  s.room.signaling_base_url = "https://127.0.0.1:1";
  s.role = std::move(role);
  s.robot_id = "arm-7";
  return s;
}

// join() makes `handler` but does not attach it: call install() for that, or hand `transport` to
// another user such as a follower runtime.
class RoomTransportTest : public ::testing::Test {
 protected:
  // Joins with the fake room as `setup` prepares it.
  void join(std::function<void(FakeSession&)> setup = {}, bool wants_video = true) {
    room.setup = std::move(setup);
    auto joined = ZentrovaTransport::connect_with(test_settings(), room.factory());
    // A failed assertion returns from join() alone, so a caller that goes on must check
    // `transport` for null.
    ASSERT_TRUE(joined.ok()) << joined.error().message();
    transport = std::move(joined).value();
    handler = std::make_shared<RecordingHandler>(wants_video);
  }
  void install() { transport->set_event_handler(handler); }
  FakeSession& session() { return *room.session; }
  RoomSessionEvents& events() { return *room.session->listener(); }

  void TearDown() override {
    // Leaves explicitly, since another owner of the shared pointer could keep the transport alive
    // past the reset.
    if (transport) transport->leave();
    transport.reset();
  }

  FakeRoom room;
  std::shared_ptr<ZentrovaTransport> transport;
  std::shared_ptr<RecordingHandler> handler;
};

}  // namespace teleop::testing
