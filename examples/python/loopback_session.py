#!/usr/bin/env python3
"""A follower with a simulated Python arm and a leader with a simulated operator, in one
process on the in-process loopback net: the operator claims the lease, holds the deadman
and sweeps its joints; the arm follows.

With the package installed (pip install ./python, see python/README.md):

    TELEOP_LIBRARY=build/release/src/ffi/export/libteleop.so \\
        python3 examples/python/loopback_session.py [--seconds 3] [--verbose]

It prints a summary; --verbose prints every event as well.
"""

from __future__ import annotations

import argparse
import asyncio
import math
import sys
import time

import teleop

JOINTS = ["shoulder", "elbow"]


def descriptor() -> teleop.DescriptorFfi:
    return teleop.DescriptorFfi(robot_id="demo-arm", profile="sim", control_hz=100,
                                groups=[teleop.GroupFfi(name="arm", names=JOINTS)])


class Arm(teleop.ArmCallbacks):
    """A servo bus that reaches every target at once."""

    def __init__(self) -> None:
        self.position = {j: 0.0 for j in JOINTS}
        self.writes = 0

    def descriptor(self):
        return descriptor()

    def limits(self):
        return [teleop.JointLimit(joint=j, min=-2.0, max=2.0) for j in JOINTS]

    def read_joints(self):
        return dict(self.position)

    def read_images(self):
        return []

    def write_joints(self, joints):
        self.position.update(joints)
        self.writes += 1

    def telemetry(self):
        return None

    def torque_enable(self, on):
        pass

    def connect(self):
        pass

    def disconnect(self):
        pass


class Hand(teleop.OperatorCallbacks):
    """The operator's device: a slow sweep."""

    def __init__(self) -> None:
        self.t0 = time.monotonic()

    def descriptor(self):
        return descriptor()

    def read_joints(self):
        t = time.monotonic() - self.t0
        return {"shoulder": 0.5 * math.sin(t), "elbow": 0.3 * math.cos(t) - 0.3}


async def main(seconds: float, verbose: bool) -> int:
    meeting = "python-example"
    arm = Arm()
    robot = teleop.FollowerHandle(teleop.SessionConfig(meeting_id=meeting, name="robot", loopback=True),
                                  teleop.FollowerSettings(), arm)
    op = teleop.LeaderHandle(teleop.SessionConfig(meeting_id=meeting, name="operator", loopback=True),
                             teleop.LeaderSettings(), Hand())
    await asyncio.gather(robot.connect_async(), op.connect_async())
    end = time.monotonic() + seconds
    holding = False
    while time.monotonic() < end:
        plan = robot.tick(0)
        events = op.tick(0)
        if verbose:
            for e in plan.events + events:
                print(f"event {e.kind} {e.payload}")
        if op.robot_peer() and not op.has_control():
            op.claim()
        if op.has_control() and not holding:
            try:
                op.hold_deadman(True)
                holding = True
            except teleop.NotAlignedError as e:
                if verbose:
                    print(f"not aligned yet: {e}")
        await asyncio.sleep(0.01)
    print(f"state {robot.state().name.lower()}, {arm.writes} writes, arm at "
          + ", ".join(f"{k}={v:+.3f}" for k, v in arm.position.items()))
    print(f"operator counters {op.counters()}")
    await asyncio.gather(op.disconnect_async(), robot.disconnect_async())
    op.free()
    robot.free()
    return 0


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--verbose", action="store_true", help="print every event")
    args = ap.parse_args()
    sys.exit(asyncio.run(main(args.seconds, args.verbose)))
