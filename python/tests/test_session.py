"""A follower with a Python arm and a leader with a Python operator over the loopback net."""

from __future__ import annotations

import json
import threading

import pytest

import teleop
from conftest import eventually, loopback


class EchoRpc(teleop.RpcCallback):
    def __init__(self) -> None:
        self.calls = []

    def call(self, method, payload):
        self.calls.append((method, payload))
        if method == "fail":
            raise teleop.StateError("not now")
        return json.dumps({"method": method, "got": json.loads(payload)})


def test_before_connect_every_query_has_its_default(meeting, arm, operator):
    robot = teleop.FollowerHandle(loopback(meeting, "robot"), teleop.FollowerSettings(), arm)
    op = teleop.LeaderHandle(loopback(meeting, "op"), teleop.LeaderSettings(), operator)
    assert robot.state() == teleop.SafeStateFfi.DISCONNECTED
    assert robot.cloud_state() == teleop.CloudRecordingState.IDLE
    assert robot.metrics() == "{}"
    assert robot.stats() == teleop.StatsReport(json="[]")
    assert robot.poll_events() == []
    assert robot.now_capture_us() == 0
    assert robot.reason() is None and robot.lease() is None and robot.observation() is None
    assert op.applied_seq() == -1
    assert op.remote_stats() == "[]"
    assert op.quality() == teleop.SyncQuality(rows=0, rows_per_s=0.0, skew_p50_ms=0.0, skew_max_ms=0.0,
                                              interp_mean_ms=0.0, interp_max_ms=0.0, coverage=0.0,
                                              frames_unsynced=0)
    assert op.counters() == {} and op.cameras() == [] and op.alignment() is None
    assert not op.has_control() and not op.claim_control(0.0)
    # Every method with an error fails the same way before connect.
    calls = [lambda: robot.tick(0), lambda: robot.ticks(10, 1), lambda: robot.start_recording("/tmp/x"),
             lambda: robot.perform_rpc("p", "m", "{}", 0.1), lambda: op.tick(0), lambda: op.peek(),
             lambda: op.observation(), lambda: op.hold_deadman(True), lambda: op.start_episode("t", None),
             lambda: op.start_recording("/tmp/x"), lambda: op.send_action_chunk([{"j1": 0.0}], 0.1, None),
             lambda: op.perform_rpc("p", "m", "{}", 0.1)]
    for call in calls:
        with pytest.raises(teleop.StateError) as e:
            call()
        assert str(e.value) == "call connect() before tick()"
    with pytest.raises(teleop.ConfigError) as e:
        op.perform_rpc("p", "m", "{", 0.1)
    assert e.value.msg.startswith("payload is not JSON: ")
    assert str(e.value).startswith("config: payload is not JSON: ")
    # Frame handles: fixed per handle, distinct between handles.
    other = teleop.FollowerHandle(loopback(meeting, "robot2"), teleop.FollowerSettings(), arm)
    assert len({robot.frame_handle(), other.frame_handle(), op.frame_handle()}) == 3
    for h in (robot, other, op):
        h.free()


def test_operator_drives_the_python_arm(meeting, arm, operator, tmp_path):
    handles_before = teleop._runtime.live_host_handles()
    settings = teleop.FollowerSettings(observation_hz=20.0, cameras=[
        teleop.CameraSpecFfi(label="front", width=64, height=48, fps=10, pushed=True)])
    robot = teleop.FollowerHandle(loopback(meeting, "robot"), settings, arm)
    op = teleop.LeaderHandle(loopback(meeting, "op"), teleop.LeaderSettings(), operator)
    robot.connect()
    robot.connect()  # a second connect changes nothing
    op.connect()
    assert arm.threads["connect"] == {threading.get_ident()}
    robot.start_recording(str(tmp_path / "robot"))
    frame = teleop.PushedFrame(label="front", data=bytes(64 * 48 * 3), width=64, height=48,
                               format=teleop.PixelFormat.RGB)

    def step():
        robot.push_frame(frame)
        robot.tick(0)
        op.tick(0)

    assert eventually(lambda: op.robot_peer() != "", step=step)
    op.claim()
    assert eventually(op.has_control, step=step)
    op.hold_deadman(True)
    episode = robot.start_episode("pick")
    assert episode
    with operator.lock:
        operator.joints = {"j1": 0.3, "j2": -0.2}
    assert eventually(lambda: abs(arm.joints["j1"] - 0.3) < 1e-6 and abs(arm.joints["j2"] + 0.2) < 1e-6
                      and op.applied_seq() > 0, step=step)
    assert robot.state() == teleop.SafeStateFfi.ACTIVE
    assert robot.lease_holder() == op.peer_id()
    assert op.robot_safe_state() == "active"
    plan = robot.tick(0)
    assert isinstance(plan, teleop.TickPlan) and plan.write_ok
    obs = robot.observation()
    assert obs is not None and set(obs.joints) == {"j1", "j2"} and "front" in obs.frames
    rows = json.loads(robot.last_rows())
    assert rows["state"]["safe_state"] == "active"
    counters = op.counters()
    assert len(counters) == 7 and counters["commands_sent"] > 0
    assert len(op.schema()) == 8
    alignment = op.alignment()
    assert alignment is not None and abs(alignment["j1"]) < 1e-6
    for text in (robot.stats().json, op.stats().json, op.remote_stats()):
        assert isinstance(json.loads(text), list)
    assert isinstance(json.loads(robot.metrics()), dict)
    assert robot.now_capture_us() > 0

    # A remote procedure call from the operator to a Python handler on the robot,
    # answered while another thread ticks the robot.
    handler = EchoRpc()
    robot.register_rpc("echo", handler)
    robot.register_rpc("fail", handler)
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            robot.tick(0)
            stop.wait(0.002)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        answer = op.perform_rpc(op.robot_peer(), "echo", '{"x":1}', 10.0)
        with pytest.raises(teleop.StateError) as failed:
            op.perform_rpc(op.robot_peer(), "fail", "{}", 10.0)
    finally:
        stop.set()
        t.join()
    assert json.loads(answer) == {"method": "echo", "got": {"x": 1}}
    assert "not now" in failed.value.msg

    # An action chunk of rows, then an e-stop latched from the operator side.
    op.send_action_chunk([{"j1": 0.1, "j2": 0.1}, {"j1": 0.2, "j2": 0.2}], 0.05, None)
    with pytest.raises(teleop.StateError) as e:
        op.send_action_chunk([], 0.05, None)
    assert e.value.msg == "an action chunk needs at least one row"
    op.estop()
    assert eventually(lambda: robot.state() == teleop.SafeStateFfi.ESTOPPED, step=step)
    assert robot.reason() == teleop.SafeStateReasonFfi.ESTOP
    robot.clear_estop()
    robot.end_episode(True)
    robot.stop_recording()
    op.disconnect()
    robot.disconnect()
    assert robot.state() == teleop.SafeStateFfi.DISCONNECTED
    assert arm.threads["disconnect"] == {threading.get_ident()}
    assert (tmp_path / "robot").is_dir()
    op.free()
    robot.free()
    assert teleop._runtime.live_host_handles() == handles_before  # every host object was released


def test_a_callback_calling_back_into_its_handle_is_refused(meeting, operator):
    seen = {}

    class Reentrant(teleop.OperatorCallbacks):
        def descriptor(self):
            return operator.descriptor()

        def read_joints(self):
            try:
                op.tick(0)
            except teleop.StateError as e:
                seen["tick"] = e.msg
            seen["has_control"] = op.has_control()
            return operator.read_joints()

    op = teleop.LeaderHandle(loopback(meeting, "op"), teleop.LeaderSettings(), Reentrant())
    op.connect()
    op.tick(0)
    assert seen["tick"] == ("re-entrant call: this thread is already inside tick(); a driver callback "
                            "must not call back into the handle")
    assert seen["has_control"] is False
    op.disconnect()
    op.free()


def test_damage_and_reset_of_the_loopback_net(meeting):
    teleop.damage_loopback(meeting, 2, 0, 0)
    teleop.damage_loopback(meeting, 0, 0, 0)
    teleop.reset_loopback(meeting)
    assert teleop.wire_version() == 2


def test_a_recorder_needs_a_library_that_exports_it(tmp_path):
    settings = teleop.RecorderSettings(root=str(tmp_path), tol_ms=20.0, max_wait_ms=100.0, obs_hold_s=1.0,
                                       status_period_s=1.0)
    if hasattr(teleop.lib(), "zentrova_teleop_ffi_fn_constructor_recorderhandle_new"):
        rec = teleop.RecorderHandle(teleop.SessionConfig(meeting_id="rec", loopback=True), settings)
        assert rec.state() == teleop.RecorderStateFfi.IDLE
        rec.close("left")
        rec.free()
    else:
        with pytest.raises(NotImplementedError):
            teleop.RecorderHandle(teleop.SessionConfig(meeting_id="rec", loopback=True), settings)
