"""A recorder beside a follower with a Python arm: the robot's episode lands on disk."""

from __future__ import annotations

import json
import os
import time

import pytest

import teleop
from conftest import eventually, loopback


def test_recorder_writes_the_robots_episode(meeting, arm, tmp_path):
    settings = teleop.FollowerSettings(observation_hz=30.0, auto_episode=False, announce_hz=2.0)
    robot = teleop.FollowerHandle(loopback(meeting, "robot"), settings, arm)
    rec = teleop.RecorderHandle(
        loopback(meeting, "rec"),
        teleop.RecorderSettings(root=str(tmp_path / "rec"), tol_ms=50.0, max_wait_ms=200.0,
                                obs_hold_s=1.0, status_period_s=1.0))
    try:
        with pytest.raises(teleop.StateError) as e:
            rec.pump()
        assert str(e.value) == "call connect() before pump()"
        rec.connect()
        robot.connect()
        robot.start_recording(str(tmp_path / "robot"))

        def step():
            robot.tick(0)
            rec.pump()
            time.sleep(0.005)

        assert eventually(lambda: rec.state() == teleop.RecorderStateFfi.RUNNING, step=step)
        episode = robot.start_episode("pick")
        assert episode
        end = time.monotonic() + 0.7
        while time.monotonic() < end:
            step()
        robot.end_episode(True)
        got = []

        def closed():
            got.extend(rec.take_closed_episodes())
            return len(got) >= 1

        assert eventually(closed, step=step)
        meta = json.loads(got[0].meta_json)
        assert meta["episode_id"] == episode and meta["task"] == "pick"
        assert os.path.isfile(os.path.join(got[0].dir, "observations.jsonl"))
        rec.close("done")
        assert rec.state() != teleop.RecorderStateFfi.RUNNING
    finally:
        rec.free()
        robot.free()


def test_recorder_adopts_the_first_robot_whatever_its_own_sessions_robot_id(meeting, arm, tmp_path):
    # Every host sets robot_id for the robot its peer belongs to; a recorder reusing such a
    # config still records the first robot that announces itself.
    robot = teleop.FollowerHandle(loopback(meeting, "robot"),
                                  teleop.FollowerSettings(announce_hz=2.0), arm)
    config = teleop.SessionConfig(meeting_id=meeting, name="rec", loopback=True,
                                  robot_id="some-other-robot")
    rec = teleop.RecorderHandle(config, teleop.RecorderSettings(root=str(tmp_path / "rec")))
    try:
        rec.connect()
        robot.connect()

        def step():
            robot.tick(0)
            rec.pump()
            time.sleep(0.005)

        assert eventually(lambda: rec.state() == teleop.RecorderStateFfi.RUNNING, step=step)
        assert '"robot_id":"sim-arm"' in rec.descriptor_json()
        rec.close("done")
    finally:
        rec.free()
        robot.free()
