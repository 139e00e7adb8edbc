/*
 * Checks the adapters that put host-supplied callbacks behind the arm, operator, RPC and
 * cloud-hook interfaces. Fake hosts return values, return errors or throw, and each test looks at
 * what comes out on the other side: a converted value or an error text. In these cases a thrown
 * exception comes back as an error result, driver and io errors carry a prefix, and state errors
 * are passed on as bare text. RPC answers must also parse as JSON. The last test covers the
 * conversion of text into strings that C code can take.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/utf8.hpp"
#include "ffi/adapters.hpp"
#include "ffi/c_callbacks.hpp"
#include "ffi/host_clock.hpp"
#include "support/sim_host_devices.hpp"

namespace teleop::adapters_test {
namespace {

using testing::SimHostArm;

// Tests keep their own pointer to the simulated arm, so they can look at its recorded calls after
// the adapter has used it. Every state gets a clock of its own.
std::shared_ptr<HostArmState> arm_state(std::shared_ptr<SimHostArm> arm, bool torque_control) {
  return std::make_shared<HostArmState>(std::move(arm), std::make_shared<HostClock>(false),
                                        torque_control, 0);
}

TEST(CallbackArmTest, TorqueNeverReachesTheHostWithoutTorqueControl) {
  auto sim = std::make_shared<SimHostArm>();
  CallbackArm arm(arm_state(sim, false));
  // Switching torque off is refused just like switching it on.
  for (bool on : {true, false}) {
    auto r = arm.torque_enable(on);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "unsupported: torque_enable");
  }
  // An error alone would not prove the point: the host must not have been called at all.
  EXPECT_TRUE(sim->torque_calls.empty());

  // A second adapter over the same simulated arm. Exactly one recorded call then shows that the
  // first adapter added nothing.
  CallbackArm with(arm_state(sim, true));
  EXPECT_TRUE(with.torque_enable(false).ok());
  EXPECT_EQ(sim->torque_calls, std::vector<bool>{false});
}

TEST(CallbackArmTest, HostErrorsKeepTheirVariantPrefix) {
  // Covers both ways a host can fail: returning an error, and throwing from connect.
  struct Host : SimHostArm {
    TeleopResult<JointMap> read_joints() override {
      ++reads;
      return err(TeleopError::driver("bus timeout"));
    }
    std::vector<PushedFrame> read_images() override {
      ++image_reads;
      return {};
    }
    TeleopStatus write_joints(const JointMap&) override {
      return err(TeleopError::state("refused"));
    }
    TeleopStatus connect() override { throw std::runtime_error("port busy"); }
    int reads = 0;
    int image_reads = 0;
  };
  auto host = std::make_shared<Host>();
  CallbackArm arm(arm_state(host, false));
  auto r = arm.read();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "driver: bus timeout");
  EXPECT_EQ(host->image_reads, 0);  // no images after a failed read
  EXPECT_EQ(arm.write_joints({{"j1", 1.0}}).error().message(), "refused");
  EXPECT_EQ(arm.connect().error().message(), "port busy");
}

TEST(CallbackArmTest, ConvertsDescriptorLimitsAndTelemetry) {
  struct Host : SimHostArm {
    // A host may list a joint twice, but the adapter's result is a map with one entry for each
    // name.
    std::vector<JointLimit> limits() override { return {{"j1", -1.0, 1.0}, {"j1", -2.0, 2.0}}; }
    std::optional<Telemetry> telemetry() override {
      return Telemetry{{{"j1", 0.5}}, {{"j1", 40.0}}};
    }
  };
  auto host = std::make_shared<Host>();
  // The simulated arm already has one group, with j1 and j2, so this becomes the second.
  host->descriptor_.groups.push_back(
      GroupFfi{"grip", {"g"}, SpaceFfi::Effort, UnitsFfi::Normalized});
  CallbackArm arm(arm_state(host, false));
  const auto d = arm.descriptor();
  ASSERT_EQ(d.groups.size(), 2u);
  EXPECT_EQ(d.groups[1].space, Space::Effort);
  EXPECT_EQ(d.groups[1].units, Units::Normalized);
  EXPECT_EQ(d.groups[0].names, (std::vector<std::string>{"j1", "j2"}));
  const auto limits = arm.limits();
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(limits.at("j1"), std::make_pair(-2.0, 2.0));  // the later entry wins
  const auto t = arm.telemetry();
  ASSERT_TRUE(t.ok() && t->has_value());
  EXPECT_EQ((*t)->temp_c.at("j1"), 40.0);
  // Images returned before any session exists are dropped; the joints still come back.
  host->images.push_back(PushedFrame{"front", {1, 2, 3}, 0, 0, PixelFormat::Jpeg, 0});
  // The pushed image has nowhere to go, and that must not turn a good joint read into an error.
  auto joints = arm.read();
  ASSERT_TRUE(joints.ok());
  EXPECT_EQ(joints->size(), 2u);
}

TEST(CallbackOperatorTest, ReadErrorsBecomeDisplayTexts) {
  // The error is read from a member on each call, so the test can change it while the adapter
  // stays the same.
  struct Host : testing::SimHostOperator {
    TeleopResult<JointMap> read_joints() override { return err(next); }
    TeleopError next = TeleopError::driver("unplugged");
  };
  auto host = std::make_shared<Host>();
  CallbackOperator op(host, 0);
  EXPECT_EQ(op.read_joints().error().message(), "driver: unplugged");
  host->next = TeleopError::state("paused");
  EXPECT_EQ(op.read_joints().error().message(), "paused");
  EXPECT_EQ(op.descriptor().robot_id, "sim-leader");
}

// Records what the adapter passed in and returns whatever answer the test has set.
struct FixedRpc : RpcCallback {
  TeleopResult<std::string> call(const std::string& method, const std::string& payload) override {
    seen_method = method;
    seen_payload = payload;
    return answer;
  }
  TeleopResult<std::string> answer = std::string("{}");
  std::string seen_method;
  std::string seen_payload;
};

TEST(RpcAdapterTest, ForeignHandlerAnswersAndFailures) {
  auto cb = std::make_shared<FixedRpc>();
  // Made once, before any answer is set, so the handler has to call the host anew for each case.
  auto handler = rpc_callback_handler("home", cb);
  struct Case {
    TeleopResult<std::string> answer;
    bool ok;
    std::string text;  // the answer's JSON, or the failure
  };
  // The first answer comes back with its keys in another order, which shows that it is parsed and
  // written again rather than passed through. A bare null is valid JSON and counts as an answer,
  // while plain text is a failure even though the host reported success.
  const std::vector<Case> cases = {
      {std::string(R"({"b":1,"a":2})"), true, R"({"a":2,"b":1})"},
      {std::string("null"), true, "null"},
      {std::string("hello"), false, "handler returned non-JSON: "},
      {err(TeleopError::state("busy")), false, "busy"},
      {err(TeleopError::driver("stalled")), false, "driver: stalled"},
  };
  for (const auto& c : cases) {
    cb->answer = c.answer;
    auto r = handler("home", Json{{"speed", 1.5}});
    EXPECT_EQ(cb->seen_method, "home");
    EXPECT_EQ(cb->seen_payload, R"({"speed":1.5})");
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(write_json(*r), c.text);
    } else {
      // Only the start is compared, so a message may go on with further detail after the expected
      // text.
      EXPECT_EQ(r.error().message().rfind(c.text, 0), 0u) << r.error().message();
    }
  }
}

// Both the script for the C handler and the record of its call. The method and payload are copied
// into strings, so the checks do not depend on the caller's pointers outliving the call.
struct CHost {
  bool ok = true;
  // Points at string literals in these tests, so the adapter must neither free nor modify what it
  // receives.
  const char* out = nullptr;
  std::string method;
  std::string payload;
};

bool c_handler(void* user, const char* method, const char* payload, char** out) {
  auto* h = static_cast<CHost*>(user);
  h->method = method;
  h->payload = payload;
  // The slot must start out null, so that a handler which sets nothing can be told from one that
  // gave a text.
  EXPECT_EQ(*out, nullptr);
  *out = const_cast<char*>(h->out);
  return h->ok;
}

TEST(RpcAdapterTest, CHandlerCases) {
  struct Case {
    bool ok;
    const char* out;
    bool answers;
    std::string text;
  };
  // The returned flag decides how the text is read: as the JSON answer on success, as the error
  // message on failure. Success without any text is an error, and a failure with null or empty
  // text gets a fixed message.
  const std::vector<Case> cases = {
      {true, R"({"x":1})", true, R"({"x":1})"},
      {true, "null", true, "null"},
      {true, nullptr, false, "handler returned non-JSON: "},
      {false, nullptr, false, "rpc handler failed"},
      {false, "", false, "rpc handler failed"},
      {false, "arm is parked", false, "arm is parked"},
  };
  for (const auto& c : cases) {
    CHost host{c.ok, c.out, "", ""};
    // The handler is given the address of host, which therefore has to live until the call below
    // is done.
    auto handler = c_rpc_handler(&c_handler, &host);
    auto r = handler("park", Json{{"now", true}});
    EXPECT_EQ(host.method, "park");
    EXPECT_EQ(host.payload, R"({"now":true})");
    ASSERT_EQ(r.ok(), c.answers);
    if (c.answers) {
      EXPECT_EQ(write_json(*r), c.text);
    } else {
      EXPECT_EQ(r.error().message().rfind(c.text, 0), 0u) << r.error().message();
    }
  }
  // A method name holding a NUL byte reaches the C handler as the empty string.
  CHost host;
  // Valid JSON, so that only the method name is unusual here. The explicit length of 5 keeps the
  // bytes after the NUL in the name.
  host.out = "1";
  (void)c_rpc_handler(&c_handler, &host)(std::string("pa\0rk", 5), Json::object());
  // The name is not cut to "pa", which could be the name of a different method.
  EXPECT_EQ(host.method, "");
}

TEST(CloudHookAdapterTest, HookFailuresBecomeTexts) {
  // One hook returns its error and the other throws it; both must come back as a status. The api
  // text stays bare, while the io one gains a prefix.
  struct Hooks : CloudHooks {
    TeleopStatus start() override { return err(TeleopError::api("HTTP 503: busy")); }
    TeleopStatus stop() override { throw TeleopError::io("disk full"); }
  };
  auto hooks = std::make_shared<Hooks>();
  EXPECT_EQ(cloud_hook_start(hooks)().error().message(), "HTTP 503: busy");
  EXPECT_EQ(cloud_hook_stop(hooks)().error().message(), "io: disk full");
}

TEST(CStringTest, ReplacesInvalidUtf8AndRefusesNul) {
  EXPECT_EQ(to_c_string("plain"), "plain");
  EXPECT_EQ(to_c_string("caf\xC3\xA9"), "caf\xC3\xA9");
  // The literal is split because a hex escape takes in every hex digit that follows, and b is one.
  EXPECT_EQ(to_c_string("a\xFF"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(to_c_string("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence: one replacement
  // ED may not be followed by A0 in UTF-8, so no two of these bytes belong together and each is
  // replaced by itself.
  EXPECT_EQ(to_c_string("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  // C would see the string end at the NUL, so the whole text is given up instead of being passed
  // on shortened.
  EXPECT_EQ(to_c_string(std::string("a\0b", 3)), "");
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
  // An overlong form: two bytes for a slash, which fits in one. UTF-8 allows only the shortest
  // encoding.
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
}

}  // namespace
}  // namespace teleop::adapters_test
