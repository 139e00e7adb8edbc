/*
 * Adapts objects implemented by the host to the device, RPC and cloud-hook interfaces used by the
 * engine. Host calls go through call_host, which opens a callback scope for the handle and turns a
 * thrown exception into a DeviceError. Results therefore often have two layers, the outer for a
 * throw and the inner for an error the host returned, and the adapters flatten both into the error
 * type their caller expects. Where an interface has no room for an error, the arm notes it in its
 * shared state and the operator keeps it in a member.
 */
#include "ffi/adapters.hpp"

#include <exception>

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "ffi/guard.hpp"

namespace teleop {

// Must be called from inside a catch handler: the bare throw rethrows the exception being handled,
// and with none active it terminates the process. Copying the message can itself throw, for
// example when memory runs out, so the inner handlers swallow that and the fixed text is returned
// instead.
std::string describe_current_exception() noexcept {
  try {
    throw;
  } catch (const TeleopError& e) {
    try {
      return e.message();
    } catch (...) {
    }
  } catch (const std::exception& e) {
    try {
      return e.what();
    } catch (...) {
    }
  } catch (...) {
  }
  return "host callback failed";
}

// ---------------------------------------------------------------------------
// Arm

namespace {

// Runs a host callback of handle `id` and turns anything it throws into a failure with its
// text.
template <class F>
auto call_host(std::uint64_t id, F&& f) -> Result<decltype(f()), DeviceError> {
  // Outlives the try block, so the failure text is also read while the scope is open.
  CallbackScope scope(id);
  try {
    return f();
  } catch (...) {
    return err(DeviceError::failure(describe_current_exception()));
  }
}

// Flattens the two layers: a throw keeps the DeviceError that call_host made, and an error
// returned by the host becomes a failure with its message.
Status<DeviceError> arm_status(const Result<TeleopStatus, DeviceError>& r) {
  if (!r.ok()) return err(r.error());
  if (!r->ok()) return err(DeviceError::failure(r->error().message()));
  return ok_unit;
}

}  // namespace

Result<RobotDescriptor, std::string> host_arm_descriptor(ArmCallbacks& driver,
                                                         std::uint64_t handle_id) {
  // The conversion runs inside the guarded call, so an exception from it is reported like one from
  // the host.
  auto d = call_host(handle_id, [&] { return descriptor_from_ffi(driver.descriptor()); });
  if (!d.ok()) return err("the arm's descriptor() failed: " + d.error().message());
  return std::move(d).value();
}

CallbackArm::CallbackArm(std::shared_ptr<HostArmState> state) : state_(std::move(state)) {}

// Asks the host until one call succeeds, then serves clones of the cached descriptor. A failure is
// noted in the shared state and not cached, so the empty descriptor returned here does not stick
// and a later call asks again.
RobotDescriptor CallbackArm::descriptor() {
  if (!descriptor_) {
    auto d = host_arm_descriptor(*state_->driver(), state_->handle_id());
    if (!d.ok()) {
      state_->note_host_failure(d.error());
      return RobotDescriptor{};
    }
    descriptor_ = std::move(d).value();
  }
  return descriptor_->clone();
}

// Cached on success like the descriptor, so later changes to the host's limits are not seen by
// this object.
JointLimits CallbackArm::limits() {
  if (!limits_) {
    auto r = call_host(state_->handle_id(), [&] {
      JointLimits out;
      for (const auto& l : state_->driver()->limits())
        out[l.joint] = {l.min, l.max};  // a later entry wins
      return out;
    });
    if (!r.ok()) {
      // An empty table would mean an unbounded arm: the failure ends the connect instead.
      state_->note_host_failure("the arm's limits() failed: " + r.error().message());
      return JointLimits{};
    }
    limits_ = std::move(r).value();
  }
  return *limits_;
}

// Joints come first and decide the result; if they fail, the images are not asked for. Camera
// frames are not part of the return value but are pushed through the shared state.
Result<JointMap, DeviceError> CallbackArm::read() {
  auto joints = call_host(state_->handle_id(), [&] { return state_->driver()->read_joints(); });
  if (!joints.ok()) return err(joints.error());
  if (!joints->ok()) return err(DeviceError::failure(joints->error().message()));
  auto images = call_host(state_->handle_id(), [&] { return state_->driver()->read_images(); });
  if (!images.ok()) {
    // The joints are still good; the call that ticked ends with the host's text.
    state_->note_host_failure("the arm's read_images() failed: " + images.error().message());
  } else {
    for (const auto& f : *images) {
      push_frame_path(*state_, f.label, f.data.data(), f.data.size(), f.width, f.height, f.format,
                      f.captured_us_ago);
    }
  }
  // The star unwraps the call_host layer and value() the host's own result; both were checked
  // above.
  return JointMap(std::move(*joints).value());
}

Status<DeviceError> CallbackArm::write_joints(const JointMap& target) {
  return arm_status(
      call_host(state_->handle_id(), [&] { return state_->driver()->write_joints(target); }));
}

Result<std::optional<ArmTelemetry>, DeviceError> CallbackArm::telemetry() {
  auto t = call_host(state_->handle_id(), [&] { return state_->driver()->telemetry(); });
  // A throw is both noted in the shared state and returned, unlike a failed joint read, which is
  // just returned.
  if (!t.ok()) {
    state_->note_host_failure("the arm's telemetry() failed: " + t.error().message());
    return err(std::move(t).error());
  }
  // No telemetry from the host is a success with an empty optional, not an error.
  if (!*t) return std::optional<ArmTelemetry>();
  return std::optional<ArmTelemetry>(ArmTelemetry{(*t)->load, (*t)->temp_c});
}

Status<DeviceError> CallbackArm::torque_enable(bool on) {
  // Without torque control the host is not called at all, and the caller gets an unsupported
  // error.
  if (!state_->torque_control()) return err(DeviceError::unsupported("torque_enable"));
  return arm_status(
      call_host(state_->handle_id(), [&] { return state_->driver()->torque_enable(on); }));
}

Status<DeviceError> CallbackArm::connect() {
  return arm_status(call_host(state_->handle_id(), [&] { return state_->driver()->connect(); }));
}

void CallbackArm::disconnect() {
  (void)call_host(state_->handle_id(), [&] {
    // The 0 merely gives call_host a value to wrap. The result is discarded, so a throw from the
    // host ends here and the caller is not told.
    state_->driver()->disconnect();
    return 0;
  });
}

// ---------------------------------------------------------------------------
// Operator

CallbackOperator::CallbackOperator(std::shared_ptr<OperatorCallbacks> source,
                                   std::uint64_t handle_id)
    : source_(std::move(source)), handle_id_(handle_id) {}

// Follows the same caching as the arm's descriptor, but the failure text goes to failure_, and a
// later success does not clear it here.
RobotDescriptor CallbackOperator::descriptor() {
  if (!descriptor_) {
    auto d = call_host(handle_id_, [&] { return descriptor_from_ffi(source_->descriptor()); });
    if (!d.ok()) {
      failure_ = "the operator device's descriptor() failed: " + d.error().message();
      return RobotDescriptor{};
    }
    descriptor_ = std::move(d).value();
  }
  return descriptor_->clone();
}

// Reads without needing a CallbackOperator, which itself delegates here. A throw and an error
// returned by the host both end up as an OperatorError.
Result<JointMap, OperatorError> host_operator_read(OperatorCallbacks& source,
                                                   std::uint64_t handle_id) {
  auto r = call_host(handle_id, [&] { return source.read_joints(); });
  if (!r.ok()) return err(r.error());
  if (!r->ok()) return err(OperatorError::failure(r->error().message()));
  return std::move(*r).value();
}

Result<JointMap, OperatorError> CallbackOperator::read_joints() {
  return host_operator_read(*source_, handle_id_);
}

// ---------------------------------------------------------------------------
// RPC and cloud hooks

RpcOutcome parse_rpc_answer(std::string_view text) {
  // The whole answer has to be JSON: a bare word such as done fails with the parser's message
  // instead of becoming a string result.
  auto parsed = read_json(text);
  if (!parsed.ok())
    return err(RpcFailure{"handler returned non-JSON: " + parsed.error().message()});
  return std::move(parsed).value();
}

RpcHandler rpc_callback_handler(std::string method, std::shared_ptr<RpcCallback> callback,
                                std::uint64_t handle_id) {
  // The handler shares ownership of the callback, keeping it alive as long as any copy of the
  // handler exists. The host is given the method name captured here; the one in the request is
  // ignored.
  return [method = std::move(method), callback = std::move(callback), handle_id](
             const std::string& /*requested*/, const Json& payload) -> RpcOutcome {
    const std::string text = write_json(payload);
    auto r = call_host(handle_id, [&] { return callback->call(method, text); });
    // A throw, an error returned by the host and an unparsable answer all reach the requester as
    // an RpcFailure with its text.
    if (!r.ok()) return err(RpcFailure{r.error().message()});
    if (!r->ok()) return err(RpcFailure{r->error().message()});
    return parse_rpc_answer(r->value());
  };
}

CloudHook cloud_hook_start(std::shared_ptr<CloudHooks> hooks, std::uint64_t handle_id) {
  // The hook co-owns the host object, so start and stop hooks made from the same pointer can be
  // destroyed in either order.
  return [hooks = std::move(hooks), handle_id]() -> Status<CloudHookError> {
    auto r = call_host(handle_id, [&] { return hooks->start(); });
    if (!r.ok()) return err(CloudHookError{r.error().message()});
    if (!r->ok()) return err(CloudHookError{r->error().message()});
    return ok_unit;
  };
}

CloudHook cloud_hook_stop(std::shared_ptr<CloudHooks> hooks, std::uint64_t handle_id) {
  return [hooks = std::move(hooks), handle_id]() -> Status<CloudHookError> {
    auto r = call_host(handle_id, [&] { return hooks->stop(); });
    if (!r.ok()) return err(CloudHookError{r.error().message()});
    if (!r->ok()) return err(CloudHookError{r->error().message()});
    return ok_unit;
  };
}

// ---------------------------------------------------------------------------
// Texts for C hosts

std::string to_c_string(std::string_view bytes) {
  // Invalid UTF-8 is repaired first, then the text is checked for NUL. A C host would see "ab\0cd"
  // as just "ab", so such text becomes empty instead of being silently cut.
  std::string out = utf8_lossy(bytes);
  if (out.find('\0') != std::string::npos) return {};
  return out;
}

}  // namespace teleop
