"""Teleoperation of robot arms over a room service, from Python.

    import teleop

    class Arm(teleop.ArmCallbacks):
        def __init__(self):
            self.position = {"j1": 0.0}

        def descriptor(self):
            return teleop.DescriptorFfi(robot_id="arm-1",
                                        groups=[teleop.GroupFfi(name="arm", names=["j1"])])

        def read_joints(self):
            return dict(self.position)

        def write_joints(self, joints):
            self.position.update(joints)

    robot = teleop.FollowerHandle(teleop.SessionConfig(meeting_id="lab", name="robot", loopback=True),
                                  teleop.FollowerSettings(), Arm())
    robot.connect()
    plan = robot.tick(0)
    robot.disconnect()
    robot.free()

ArmCallbacks methods other than descriptor, read_joints and write_joints have defaults
(no limits, no images, no telemetry, nothing to do on torque, connect and disconnect).
The shared library is found through TELEOP_LIBRARY, else next to this package, else by
the system loader. Fallible methods raise a TeleopError subclass (TransportError,
ConfigError, DriverError, IoError, StateError, NotAlignedError, ApiError); a failure
inside the library raises InternalError.
"""

from ._interface import *  # noqa: F401,F403
from ._interface import (  # noqa: F401
    ArmCallbacks,
    CloudHooks,
    FollowerHandle,
    LeaderHandle,
    OperatorCallbacks,
    RecorderHandle,
    RpcCallback,
    TeleopError,
)
from ._runtime import InterfaceMismatch, InternalError, RawReply, lib  # noqa: F401

__all__ = [name for name in dir() if not name.startswith("_")]
