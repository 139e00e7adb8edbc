"""Shared set-up: the package from this tree, a fresh loopback meeting per test and the
simulated host devices (a two-joint arm and an operator device)."""

from __future__ import annotations

import os
import sys
import threading
import time
import uuid
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import teleop  # noqa: E402


def pytest_configure(config):
    # Fail loudly instead of skipping when the library is missing.
    try:
        teleop.lib()
    except OSError as e:
        raise pytest.UsageError(f"{e}\nbuild the teleop target and set TELEOP_LIBRARY") from None


@pytest.fixture
def meeting():
    name = f"py-{uuid.uuid4().hex[:12]}"
    yield name
    teleop.reset_loopback(name)


def two_joint_descriptor(robot_id: str = "sim-arm") -> teleop.DescriptorFfi:
    return teleop.DescriptorFfi(robot_id=robot_id, profile="sim", control_hz=100,
                                groups=[teleop.GroupFfi(name="arm", names=["j1", "j2"])])


class SimArm(teleop.ArmCallbacks):
    """Holds its position and records every write and the thread of each call."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.joints = {"j1": 0.0, "j2": 0.0}
        self.writes = []
        self.torque = []
        self.threads = {}
        self.fail = {}  # method name -> exception to raise

    def _enter(self, name: str) -> None:
        self.threads.setdefault(name, set()).add(threading.get_ident())
        if name in self.fail:
            raise self.fail[name]

    def descriptor(self):
        self._enter("descriptor")
        return two_joint_descriptor()

    def limits(self):
        self._enter("limits")
        return [teleop.JointLimit(joint="j1", min=-3.0, max=3.0), teleop.JointLimit(joint="j2", min=-3.0, max=3.0)]

    def read_joints(self):
        self._enter("read_joints")
        with self.lock:
            return dict(self.joints)

    def read_images(self):
        self._enter("read_images")
        return []

    def write_joints(self, joints):
        self._enter("write_joints")
        with self.lock:
            self.writes.append(dict(joints))
            self.joints.update(joints)

    def telemetry(self):
        self._enter("telemetry")
        return None

    def torque_enable(self, on):
        with self.lock:
            self.torque.append((on, threading.get_ident()))
        self._enter("torque_enable")

    def connect(self):
        self._enter("connect")

    def disconnect(self):
        self._enter("disconnect")


class SimOperator(teleop.OperatorCallbacks):
    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.joints = {"j1": 0.0, "j2": 0.0}
        self.fail = None

    def descriptor(self):
        return two_joint_descriptor()

    def read_joints(self):
        if self.fail is not None:
            raise self.fail
        with self.lock:
            return dict(self.joints)


def eventually(done, limit_s: float = 10.0, step=None) -> bool:
    end = time.monotonic() + limit_s
    while time.monotonic() < end:
        if step:
            step()
        if done():
            return True
        time.sleep(0.002)
    return False


@pytest.fixture
def arm():
    return SimArm()


@pytest.fixture
def operator():
    return SimOperator()


def loopback(meeting: str, name: str) -> teleop.SessionConfig:
    return teleop.SessionConfig(meeting_id=meeting, name=name, loopback=True)
