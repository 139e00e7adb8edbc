"""The image encoders of a handle's recordings, asked for by call where the settings records
have no room for them."""

from __future__ import annotations

import glob
import os

import pytest

import teleop
from conftest import SimArm, SimOperator, eventually, loopback

TOO_LATE = ("set_image_encoders() takes effect at connect(): call it before connect() "
            "or after disconnect()")


def encoder_threads() -> int:
    """This process's threads that encode a recording's pictures beside its writer."""
    n = 0
    for comm in glob.glob("/proc/self/task/*/comm"):
        try:
            with open(comm) as f:
                n += f.read().strip() == "teleop-rec-jpeg"
        except OSError:
            pass  # a thread that ended meanwhile
    return n


class AskingArm(SimArm):
    """Asks its own handle for image encoders when the handle connects the arm."""

    def __init__(self) -> None:
        super().__init__()
        self.handle = None
        self.answer = None

    def connect(self):
        super().connect()
        if self.handle is not None and self.answer is None:
            try:
                self.handle.set_image_encoders(2)
                self.answer = "taken"
            except teleop.TeleopError as e:
                self.answer = e


class AskingOperator(SimOperator):
    """Asks its own handle for image encoders when the handle reads its descriptor."""

    def __init__(self) -> None:
        super().__init__()
        self.handle = None
        self.answer = None

    def descriptor(self):
        if self.handle is not None and self.answer is None:
            try:
                self.handle.set_image_encoders(2)
                self.answer = "taken"
            except teleop.TeleopError as e:
                self.answer = e
        return super().descriptor()


@pytest.mark.parametrize("make", ["follower", "leader"])
def test_image_encoders_are_checked_and_only_taken_before_connect(meeting, make):
    if make == "follower":
        device = AskingArm()
        h = teleop.FollowerHandle(loopback(meeting, "robot"), teleop.FollowerSettings(), device)
    else:
        device = AskingOperator()
        h = teleop.LeaderHandle(loopback(meeting, "op"), teleop.LeaderSettings(), device)
    for bad in (0, 9, 2**32 - 1):
        with pytest.raises(teleop.ConfigError) as e:
            h.set_image_encoders(bad)
        assert str(e.value) == f"config: image_encoders must be 1 to 8, not {bad}"
    with pytest.raises(OverflowError):
        h.set_image_encoders(-1)
    h.set_image_encoders(8)
    h.set_image_encoders(1)
    # From inside a callback of the connect under way: refused, no session yet.
    device.handle = h
    h.connect()
    assert isinstance(device.answer, teleop.StateError)
    assert str(device.answer) == TOO_LATE
    with pytest.raises(teleop.StateError) as e:
        h.set_image_encoders(3)
    assert str(e.value) == TOO_LATE
    h.disconnect()
    device.handle = None
    h.set_image_encoders(3)  # allowed again for the next session
    h.free()


@pytest.mark.parametrize("encoders", [1, 4])
def test_a_recording_encodes_on_the_threads_asked_for(meeting, arm, tmp_path, encoders):
    settings = teleop.FollowerSettings(
        observation_hz=30.0, auto_episode=False,
        cameras=[teleop.CameraSpecFfi(label="front", width=64, height=48, fps=30)])
    robot = teleop.FollowerHandle(loopback(meeting, "robot"), settings, arm)
    try:
        robot.set_image_encoders(encoders)
        robot.connect()
        robot.start_recording(str(tmp_path))
        episode = robot.start_episode("pick")
        folder = tmp_path / robot.session_id() / "episodes" / episode / "cam_front"

        def pictures():
            return folder.is_dir() and any(p.suffix == ".jpg" for p in folder.iterdir())

        assert eventually(pictures, step=lambda: robot.tick(0))
        # Every helper starts with the first pictures and stays until the recording ends;
        # one names itself as it starts, just after.
        eventually(lambda: encoder_threads() >= encoders - 1)
        assert encoder_threads() == encoders - 1
        robot.stop_recording()
        assert encoder_threads() == 0
        robot.disconnect()
    finally:
        robot.free()
