"""connect_async and disconnect_async on asyncio."""

from __future__ import annotations

import asyncio
import threading

import pytest

import teleop
from conftest import loopback


def test_connect_and_disconnect_off_the_event_loop(meeting, arm, operator):
    robot = teleop.FollowerHandle(loopback(meeting, "robot"), teleop.FollowerSettings(), arm)
    op = teleop.LeaderHandle(loopback(meeting, "op"), teleop.LeaderSettings(), operator)

    async def main():
        ticks = 0

        async def heartbeat():  # the loop stays responsive while the joins run
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0)

        beat = asyncio.create_task(heartbeat())
        await asyncio.gather(robot.connect_async(), op.connect_async())
        robot.tick(0)
        op.tick(0)
        await asyncio.gather(robot.disconnect_async(), op.disconnect_async())
        beat.cancel()
        return ticks

    assert asyncio.run(main()) > 0
    main_thread = threading.get_ident()
    assert main_thread not in arm.threads["connect"]  # the arm connected on a pool thread
    assert main_thread not in arm.threads["disconnect"]
    assert robot.state() == teleop.SafeStateFfi.DISCONNECTED
    with pytest.raises(teleop.StateError):
        robot.tick(0)
    robot.free()
    op.free()


def test_connect_async_reports_the_connect_error(arm):
    config = teleop.SessionConfig(meeting_id="room", name="robot", loopback=False)  # no token
    robot = teleop.FollowerHandle(config, teleop.FollowerSettings(), arm)
    with pytest.raises(teleop.ConfigError) as e:
        asyncio.run(robot.connect_async())
    assert e.value.msg == "no token: pass token= or set ZENTROVA_TOKEN"
    robot.free()


def test_cancelled_connect_async_leaves_the_handle_usable(meeting, arm):
    robot = teleop.FollowerHandle(loopback(meeting, "robot"), teleop.FollowerSettings(), arm)
    started = threading.Event()
    release = threading.Event()

    class SlowArm(type(arm)):
        def connect(self):
            started.set()
            release.wait(10)

    slow = SlowArm()
    robot.free()
    robot = teleop.FollowerHandle(loopback(meeting, "robot"), teleop.FollowerSettings(), slow)

    async def main():
        task = asyncio.create_task(robot.connect_async())
        while not started.is_set():
            await asyncio.sleep(0.001)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    release.set()
    # The blocking connect ran to its end on the pool; the handle takes calls again.
    robot.disconnect()
    assert robot.state() == teleop.SafeStateFfi.DISCONNECTED
    robot.free()


def test_a_future_freed_before_its_first_poll_never_connects(meeting, arm):
    robot = teleop.FollowerHandle(loopback(meeting, "robot"), teleop.FollowerSettings(), arm)
    l = teleop.lib()
    fn = l.zentrova_teleop_ffi_fn_method_followerhandle_connect_async
    import ctypes
    fn.argtypes = [ctypes.c_void_p]
    fn.restype = ctypes.c_void_p
    fut = fn(robot._clone_ptr())
    l.ffi_zentrova_teleop_future_free_void(fut)
    assert "connect" not in arm.threads
    assert robot.state() == teleop.SafeStateFfi.DISCONNECTED
    robot.free()
