"""Real-time priority and locked memory asked for by call, where the settings records have
no room for them."""

from __future__ import annotations

import os
import threading

import pytest

import teleop
from conftest import SimArm, loopback


def fifo_permitted() -> bool:
    """Whether this host lets a thread take SCHED_FIFO (tried on a scratch thread)."""
    result = []

    def attempt():
        try:
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
            os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))
            result.append(True)
        except (PermissionError, OSError):
            result.append(False)

    t = threading.Thread(target=attempt)
    t.start()
    t.join()
    return result[0]


class PolicyArm(SimArm):
    """Notes the scheduling policy and priority its reads run at."""

    def __init__(self) -> None:
        super().__init__()
        self.policies = set()

    def read_joints(self):
        self.policies.add((os.sched_getscheduler(0), os.sched_getparam(0).sched_priority))
        return super().read_joints()


@pytest.mark.parametrize("make", ["follower", "leader"])
def test_realtime_is_checked_and_only_taken_before_connect(meeting, arm, operator, make):
    if make == "follower":
        h = teleop.FollowerHandle(loopback(meeting, "robot"), teleop.FollowerSettings(), arm)
    else:
        h = teleop.LeaderHandle(loopback(meeting, "op"), teleop.LeaderSettings(), operator)
    for bad in (100, 2**32 - 1):
        with pytest.raises(teleop.ConfigError) as e:
            h.set_realtime(bad, False)
        assert str(e.value) == f"config: realtime_priority must be 0 (none) to 99, not {bad}"
    with pytest.raises(OverflowError):
        h.set_realtime(-1, False)
    h.set_realtime(0, False)
    h.set_realtime(99, False)
    h.set_realtime(0, False)
    h.connect()
    with pytest.raises(teleop.StateError) as e:
        h.set_realtime(10, False)
    assert str(e.value) == ("set_realtime() takes effect at connect(): call it before connect() "
                            "or after disconnect()")
    h.disconnect()
    h.set_realtime(0, False)  # allowed again for the next session
    h.free()


def test_ticks_run_at_the_priority_asked_for(meeting):
    if not fifo_permitted():
        pytest.skip("this host does not permit SCHED_FIFO")
    arm = PolicyArm()
    robot = teleop.FollowerHandle(loopback(meeting, "robot"),
                                  teleop.FollowerSettings(observation_hz=100.0), arm)
    robot.set_realtime(7, False)
    robot.connect()
    arm.policies.clear()  # connect read the arm on this thread
    robot.ticks(100, 10)
    assert arm.policies == {(os.SCHED_FIFO, 7)}
    # The calling thread is back at its own policy afterwards.
    assert os.sched_getscheduler(0) == os.SCHED_OTHER
    robot.disconnect()
    arm.policies.clear()
    robot.set_realtime(0, False)
    robot.connect()
    arm.policies.clear()
    robot.ticks(100, 10)
    assert arm.policies == {(os.SCHED_OTHER, 0)}
    robot.disconnect()
    robot.free()
