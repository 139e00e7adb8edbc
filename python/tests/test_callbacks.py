"""Host callbacks that misbehave: exceptions, wrong values and wrong buffers are reported
as failures of the call that needed them, never as a crash."""

from __future__ import annotations

import ctypes
import threading

import pytest

import teleop
from teleop import _runtime as rt
from conftest import SimArm, eventually, loopback

NS = "zentrova_teleop_ffi"


def call_callback_export(name, restype, handle, *extra):
    fn = getattr(teleop.lib(), f"{NS}_fn_method_{name}")
    fn.restype = restype
    fn.argtypes = [ctypes.c_uint64] + [type(e) for e in extra] + [ctypes.POINTER(rt.CallStatus)]
    st = rt.CallStatus()
    r = fn(handle, *extra, ctypes.byref(st))
    return r, st


class Scripted(SimArm):
    """An arm whose answers a test scripts per method."""

    def __init__(self, **answers):
        super().__init__()
        self.answers = answers

    def __getattribute__(self, name):
        answers = object.__getattribute__(self, "answers")
        if name in answers:
            answer = answers[name]

            def method(*args):
                if isinstance(answer, BaseException):
                    raise answer
                return answer
            return method
        return object.__getattribute__(self, name)


@pytest.mark.parametrize("method,answer,code,text", [
    ("descriptor", rt.RawReply(b""), 2, "Callback interface failure: not enough bytes remaining in buffer (0 < 4)"),
    ("telemetry", rt.RawReply(b"\2"), 2, "Callback interface failure: unexpected tag byte for Option"),
    ("read_images", rt.RawReply(b"\0\0\0\0\0"), 2,
     "Callback interface failure: junk data left in buffer after lifting (count: 1)"),
    ("read_joints", teleop.DriverError("bus timeout"), 1, None),
    ("read_joints", ValueError("sensor glitch"), 2, "ValueError: sensor glitch"),
    ("read_joints", rt.RawReply(b"\0\0\0\1"), 2, "not enough bytes remaining in buffer (0 < 4)"),
    ("read_joints", "not a map", 2, "AttributeError: 'str' object has no attribute 'items'"),
    ("limits", RuntimeError("boom"), 2, "Callback interface failure: RuntimeError: boom"),
    ("disconnect", KeyError("x"), 2, "Callback interface failure: KeyError: 'x'"),
    ("connect", teleop.DriverError("bus busy"), 1, None),
])
def test_a_callback_answer_through_the_method_exports(method, answer, code, text):
    arm = Scripted(**{method: answer})
    handles = rt.live_host_handles()
    restype = None if method in ("disconnect", "connect") else rt.ByteBuffer
    r, st = call_callback_export(f"armcallbacks_{method}", restype, rt.host_handle("ArmCallbacks", arm))
    assert st.code == code
    if code == 1:
        err = rt.decode_error(rt.take_bytes(st.error_buf))
        assert type(err) is type(answer) and err.msg == answer.msg
    else:
        assert rt.take_text(st.error_buf) == text
    assert rt.live_host_handles() == handles  # the proxy released the host object once


def test_host_objects_round_trip_through_the_exports():
    class Rpc(teleop.RpcCallback):
        def call(self, method, payload):
            return f'{{"m":"{method}","p":{payload}}}'

    handles = rt.live_host_handles()
    r, st = call_callback_export("rpccallback_call", rt.ByteBuffer, rt.host_handle("RpcCallback", Rpc()),
                                 rt.make_buffer(b"ping"), rt.make_buffer(b"[1]"))
    assert st.code == 0 and rt.take_text(r) == '{"m":"ping","p":[1]}'

    class Operator(teleop.OperatorCallbacks):
        def descriptor(self):
            return teleop.DescriptorFfi(robot_id="op")

        def read_joints(self):
            return {"j1": 1.5}

    r, st = call_callback_export("operatorcallbacks_read_joints", rt.ByteBuffer,
                                 rt.host_handle("OperatorCallbacks", Operator()))
    assert st.code == 0 and rt.decode("map<string,f64>", rt.take_bytes(r)) == {"j1": 1.5}
    r, st = call_callback_export("armcallbacks_torque_enable", None, rt.host_handle("ArmCallbacks", SimArm()),
                                 ctypes.c_int8(2))
    assert st.code == 2 and rt.take_text(st.error_buf) == "Failed to convert arg 'on':\nunexpected byte for Boolean"
    r, st = call_callback_export("armcallbacks_descriptor", rt.ByteBuffer, 0)
    assert st.code == 2 and rt.take_text(st.error_buf).startswith("Failed to convert arg 'self':")
    assert rt.live_host_handles() == handles  # self is lifted (and released) before the refused flag


@pytest.mark.parametrize("method", ["limits", "descriptor"])
def test_an_arm_whose_limits_or_descriptor_raise_does_not_connect(meeting, method):
    # An empty limits table would be an unbounded arm: connect ends with the host's text.
    arm = SimArm()
    arm.fail[method] = RuntimeError(f"{method} exploded")
    robot = teleop.FollowerHandle(loopback(meeting, "robot"), teleop.FollowerSettings(), arm)
    try:
        with pytest.raises(teleop.DriverError) as e:
            robot.connect()
        assert e.value.msg == (f"the arm's {method}() failed: "
                               f"Callback interface failure: RuntimeError: {method} exploded")
        assert not arm.writes
        del arm.fail[method]
        robot.connect()  # the host answers now
        robot.disconnect()
    finally:
        robot.free()


def test_a_tick_whose_read_images_raises_ends_with_the_hosts_text(meeting):
    arm = SimArm()
    robot = teleop.FollowerHandle(loopback(meeting, "robot"),
                                  teleop.FollowerSettings(observation_hz=100.0), arm)
    try:
        robot.connect()
        robot.tick(0)
        arm.fail["read_images"] = ValueError("frame grabber reset")
        seen = []

        def failed():
            try:
                robot.tick(0)
            except teleop.DriverError as e:
                seen.append(e.msg)
            return bool(seen)

        assert eventually(failed)
        assert seen[0] == ("the arm's read_images() failed: "
                           "Callback interface failure: ValueError: frame grabber reset")
        del arm.fail["read_images"]
        robot.tick(0)
        robot.disconnect()
    finally:
        robot.free()


def test_a_session_survives_an_arm_that_raises(meeting, operator):
    arm = SimArm()
    robot = teleop.FollowerHandle(loopback(meeting, "robot"), teleop.FollowerSettings(), arm)
    op = teleop.LeaderHandle(loopback(meeting, "op"), teleop.LeaderSettings(), operator)
    robot.connect()
    op.connect()

    def step():
        robot.tick(0)
        op.tick(0)

    assert eventually(lambda: op.robot_peer() != "", step=step)
    op.claim()
    assert eventually(op.has_control, step=step)
    op.hold_deadman(True)
    with operator.lock:
        operator.joints = {"j1": 0.2, "j2": 0.2}
    assert eventually(lambda: arm.writes, step=step)
    arm.fail["write_joints"] = OSError("bus gone")
    arm.fail["read_joints"] = ValueError("garbled")
    for _ in range(20):
        plan = robot.tick(0)  # the failures are the runtime's to handle; the calls go on
    assert eventually(lambda: robot.state() != teleop.SafeStateFfi.ACTIVE, step=step)
    operator.fail = RuntimeError("operator device unplugged")
    op.tick(0)
    del arm.fail["write_joints"], arm.fail["read_joints"]
    robot.tick(0)
    op.disconnect()
    robot.disconnect()
    robot.free()
    op.free()


def test_a_callback_raising_on_a_library_thread_does_not_end_the_process(meeting, operator):
    # A torque cut by the stall watchdog runs on the library's own thread; the arm raises there.
    arm = SimArm()
    safety = teleop.SafetyFfi(watchdog_timeout_s=0.1, on_starvation=teleop.FailsafeActionFfi.TORQUE_OFF)
    settings = teleop.FollowerSettings(torque_control=True, safety=safety)
    robot = teleop.FollowerHandle(loopback(meeting, "robot"), settings, arm)
    op = teleop.LeaderHandle(loopback(meeting, "op"), teleop.LeaderSettings(), operator)
    robot.connect()
    op.connect()

    def step():
        robot.tick(0)
        op.tick(0)

    assert eventually(lambda: op.robot_peer() != "", step=step)
    op.claim()
    assert eventually(op.has_control, step=step)
    op.hold_deadman(True)
    assert eventually(lambda: robot.state() == teleop.SafeStateFfi.ACTIVE, step=step)
    arm.fail["torque_enable"] = RuntimeError("servo controller rebooting")
    main = threading.get_ident()
    # The host stops ticking the robot; the operator's side goes silent too.
    assert eventually(lambda: any(not on and tid != main for on, tid in arm.torque), limit_s=10.0)
    del arm.fail["torque_enable"]
    robot.tick(0)  # the process and the handle are still fine
    op.disconnect()
    robot.disconnect()
    robot.free()
    op.free()


def test_cloud_hooks_that_raise_leave_the_recording_local(meeting, tmp_path):
    class Hooks(teleop.CloudHooks):
        def __init__(self):
            self.calls = []

        def start(self):
            self.calls.append(("start", threading.get_ident()))
            raise ConnectionError("platform unreachable")

        def stop(self):
            self.calls.append(("stop", threading.get_ident()))
            raise teleop.ApiError("nothing running")

    arm = SimArm()
    settings = teleop.FollowerSettings(cloud_recording=True, cloud_recording_timeout_s=0.1)
    robot = teleop.FollowerHandle(loopback(meeting, "robot"), settings, arm)
    robot.connect()
    hooks = Hooks()
    robot.set_cloud_hooks(hooks)
    robot.start_recording(str(tmp_path))
    assert hooks.calls and hooks.calls[0] == ("start", threading.get_ident())  # inline, on this thread
    assert eventually(lambda: robot.cloud_state() == teleop.CloudRecordingState.FAILED,
                      step=lambda: robot.tick(0))
    assert robot.start_episode("task") is not None  # local-only recording goes on
    robot.stop_recording()
    robot.disconnect()
    robot.free()
