#!/usr/bin/env python3
"""Python call overhead of the binding, run by hand against a release build:

    TELEOP_LIBRARY=build/release/src/ffi/export/libteleop.so python3 bench/bench_python_call.py

Prints microseconds per call (wall, and the calling thread's CPU time; the median of 11 rounds)
for: a bare ctypes call
(the contract version), a method export called by hand through ctypes (clone + call +
decode), the same method through the package (FollowerHandle.state), one idle follower control period (FollowerHandle.tick on a connected
follower whose arm is a Python object), and a driven pair of periods (the leader's tick, whose
operator device is a Python object, then the follower's, which writes the command through
the Python arm). What state() costs over the bare call is measured paired: rounds of the two
alternate, and the median of the per-round differences is printed.
"""

from __future__ import annotations

import ctypes
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

import teleop  # noqa: E402
from teleop import _runtime as rt  # noqa: E402


class Arm(teleop.ArmCallbacks):
    def __init__(self) -> None:
        self.joints = {"j1": 0.0, "j2": 0.0}

    def descriptor(self):
        return teleop.DescriptorFfi(robot_id="bench", groups=[teleop.GroupFfi(name="arm", names=["j1", "j2"])])

    def limits(self):
        return []

    def read_joints(self):
        return self.joints

    def read_images(self):
        return []

    def write_joints(self, joints):
        self.joints.update(joints)

    def telemetry(self):
        return None

    def torque_enable(self, on):
        pass

    def connect(self):
        pass

    def disconnect(self):
        pass


class Operator(teleop.OperatorCallbacks):
    def descriptor(self):
        return Arm().descriptor()

    def read_joints(self):
        return {"j1": 0.1, "j2": -0.1}


ROUNDS = 11


def one_round(fn, n: int):
    """One timed round: (wall, thread CPU) nanoseconds per call."""
    t0 = time.perf_counter_ns()
    c0 = time.thread_time_ns()
    for _ in range(n):
        fn()
    return (time.perf_counter_ns() - t0) / n, (time.thread_time_ns() - c0) / n


def per_call_ns(fn, n: int):
    """The median of ROUNDS rounds, as (wall, thread CPU) nanoseconds per call, after a warm-up:
    on a shared machine the wall time holds the preemption too, and the median (not the best
    round) is what a caller can expect."""
    for _ in range(min(n, 1000)):
        fn()
    rounds = [one_round(fn, n) for _ in range(ROUNDS)]
    return statistics.median(r[0] for r in rounds), statistics.median(r[1] for r in rounds)


def paired_difference_ns(fn, base, n: int):
    """What fn costs over base: rounds of the two alternate (which goes first swaps every
    round), and the median of the per-round differences is taken, so both see the same
    machine at the same moment. (wall, thread CPU) nanoseconds per call."""
    for _ in range(min(n, 1000)):
        fn()
        base()
    walls, cpus = [], []
    for r in range(ROUNDS):
        if r % 2 == 0:
            b, f = one_round(base, n), one_round(fn, n)
        else:
            f, b = one_round(fn, n), one_round(base, n)
        walls.append(f[0] - b[0])
        cpus.append(f[1] - b[1])
    return statistics.median(walls), statistics.median(cpus)


def main() -> int:
    l = teleop.lib()
    bare = l.ffi_zentrova_teleop_contract_version
    robot = teleop.FollowerHandle(teleop.SessionConfig(meeting_id="bench-py", name="robot", loopback=True),
                                  teleop.FollowerSettings(), Arm())
    state = l.zentrova_teleop_ffi_fn_method_followerhandle_state
    state.argtypes = [ctypes.c_void_p, ctypes.POINTER(rt.CallStatus)]
    state.restype = rt.ByteBuffer
    clone = l.zentrova_teleop_ffi_fn_clone_followerhandle
    clone.argtypes = [ctypes.c_void_p, ctypes.POINTER(rt.CallStatus)]
    clone.restype = ctypes.c_void_p
    ptr = robot._ptr

    def by_hand():
        st = rt.CallStatus()
        buf = state(clone(ptr, None), ctypes.byref(st))
        return rt.take_bytes(buf)

    rows = [("bare ctypes call (contract version)", per_call_ns(bare, 200000))]
    over_bare = paired_difference_ns(robot.state, bare, 50000)
    rows.append(("method by hand through ctypes (state)", per_call_ns(by_hand, 50000)))
    rows.append(("FollowerHandle.state()", per_call_ns(robot.state, 50000)))
    robot.connect()
    rows.append(("FollowerHandle.tick(0), idle, Python arm", per_call_ns(lambda: robot.tick(0), 5000)))

    # Driven: the operator holds the lease and the deadman, so every follower period
    # applies a command through the Python arm's write_joints.
    op = teleop.LeaderHandle(teleop.SessionConfig(meeting_id="bench-py", name="op", loopback=True),
                             teleop.LeaderSettings(), Operator())
    op.connect()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not op.has_control():
        robot.tick(0)
        op.tick(0)
        if op.robot_peer():
            op.claim()
        time.sleep(0.001)
    op.hold_deadman(True)

    def pair():
        op.tick(0)
        robot.tick(0)

    rows.append(("LeaderHandle.tick + FollowerHandle.tick, driven", per_call_ns(pair, 3000)))
    op.disconnect()
    robot.disconnect()
    op.free()
    robot.free()
    teleop.reset_loopback("bench-py")
    print(f"{'':45s} {'wall':>9s}    {'CPU':>9s}")
    for name, (ns, cpu) in rows:
        print(f"{name:45s} {ns / 1000:9.2f} us {cpu / 1000:9.2f} us")
    print(f"{'state() over the bare call, paired':45s} {over_bare[0] / 1000:9.2f} us "
          f"{over_bare[1] / 1000:9.2f} us")
    return 0


if __name__ == "__main__":
    sys.exit(main())
