"""The call frame seen from a host that speaks it by hand: statuses, lifting failures,
object counts and the buffer services."""

from __future__ import annotations

import ctypes

import pytest

import teleop
from teleop import _runtime as rt
from conftest import loopback

NS = "zentrova_teleop_ffi"


def raw(symbol, restype, *argtypes):
    fn = getattr(teleop.lib(), symbol)
    fn.restype = restype
    fn.argtypes = list(argtypes) + [ctypes.POINTER(rt.CallStatus)]
    return fn


def fresh_status():
    st = rt.CallStatus()
    st.code = 0
    st.error_buf = rt.ByteBuffer(0, 0, None)
    return st


def new_follower(meeting, arm, settings_bytes=None):
    new = raw(f"{NS}_fn_constructor_followerhandle_new", ctypes.c_void_p, rt.ByteBuffer, rt.ByteBuffer,
              ctypes.c_uint64)
    cfg = rt.make_buffer(rt.encode("SessionConfig", loopback(meeting, "robot")))
    settings = rt.make_buffer(settings_bytes if settings_bytes is not None
                              else rt.encode("FollowerSettings", teleop.FollowerSettings()))
    st = fresh_status()
    ptr = new(cfg, settings, rt.host_handle("ArmCallbacks", arm), ctypes.byref(st))
    return ptr, st


def strong(ptr) -> int:
    return ctypes.c_int64.from_address(ptr - 16).value


def test_constructor_with_junk_after_the_settings_fails_naming_the_argument(meeting, arm):
    ptr, st = new_follower(meeting, arm, rt.encode("FollowerSettings", teleop.FollowerSettings()) + b"\0")
    assert not ptr
    assert st.code == 2
    assert rt.take_text(st.error_buf) == ("Failed to convert arg 'settings':\n"
                                          "junk data left in buffer after lifting (count: 1)")


def test_a_boolean_field_of_two_is_refused(meeting, arm):
    text = "unexpected byte for Boolean"
    data = bytearray(rt.encode("FollowerSettings", teleop.FollowerSettings()))
    data[4 + 8 * 4] = 2  # torque_control, after control_hz and four f64 rates
    ptr, st = new_follower(meeting, arm, bytes(data))
    assert not ptr and st.code == 2
    assert rt.take_text(st.error_buf) == f"Failed to convert arg 'settings':\n{text}"


def test_failsafe_code_three_is_refused(meeting, arm):
    s = teleop.FollowerSettings()
    data = bytearray(rt.encode("FollowerSettings", s))
    # on_starvation sits 5 bytes before the end (the i32 code, then one bool).
    data[-5:-1] = (3).to_bytes(4, "big")
    ptr, st = new_follower(meeting, arm, bytes(data))
    assert not ptr
    assert rt.take_text(st.error_buf).endswith("Invalid FailsafeActionFfi enum value: 3")


def test_status_untouched_on_success_and_counts_follow_clone_and_free(meeting, arm):
    ptr, st = new_follower(meeting, arm)
    assert ptr and st.code == 0 and not st.error_buf.data
    assert strong(ptr) == 1
    clone = raw(f"{NS}_fn_clone_followerhandle", ctypes.c_void_p, ctypes.c_void_p)
    state = raw(f"{NS}_fn_method_followerhandle_state", rt.ByteBuffer, ctypes.c_void_p)
    assert clone(ptr, None) == ptr
    assert strong(ptr) == 2
    st = fresh_status()
    buf = state(ptr, ctypes.byref(st))  # consumes the clone's count
    assert st.code == 0 and not st.error_buf.data and st.error_buf.capacity == 0
    assert rt.take_bytes(buf) == b"\0\0\0\1"
    assert strong(ptr) == 1
    # A call with the last count works and destroys the object when it returns.
    handles = rt.live_host_handles()
    st = fresh_status()
    rt.take_bytes(state(ptr, ctypes.byref(st)))
    assert st.code == 0
    assert rt.live_host_handles() == handles - 1  # the arm was released with the follower


@pytest.mark.parametrize("symbol,argtypes,args,name,text", [
    ("leaderhandle_hold_deadman", [ctypes.c_int8], [2], "held", "unexpected byte for Boolean"),
    ("followerhandle_end_episode", [rt.ByteBuffer], [b"\1\2"], "success", "unexpected byte for Boolean"),
    ("followerhandle_end_episode", [rt.ByteBuffer], [b"\2"], "success", "unexpected tag byte for Option"),
    ("followerhandle_push_frame", [rt.ByteBuffer],
     [rt.encode("string", "front") + b"\0\0\0\0" + b"\0" * 8 + b"\0\0\0\5" + b"\0" * 8], "frame",
     "Invalid PixelFormat enum value: 5"),
    ("followerhandle_push_frame", [rt.ByteBuffer],
     [rt.encode("string", "front") + b"\0\0\0\0" + b"\0" * 8 + b"\0\0\0\0" + b"\0" * 8], "frame",
     "Invalid PixelFormat enum value: 0"),
])
def test_argument_lifting_failures(meeting, arm, operator, symbol, argtypes, args, name, text):
    if symbol.startswith("leader"):
        handle = teleop.LeaderHandle(loopback(meeting, "op"), teleop.LeaderSettings(), operator)
    else:
        handle = teleop.FollowerHandle(loopback(meeting, "robot"), teleop.FollowerSettings(), arm)
    fn = raw(f"{NS}_fn_method_{symbol}", None, ctypes.c_void_p, *argtypes)
    values = [rt.make_buffer(a) if isinstance(a, bytes) else a for a in args]
    ptr = handle._clone_ptr()
    before = strong(ptr)
    st = fresh_status()
    fn(ptr, *values, ctypes.byref(st))
    assert st.code == 2
    assert rt.take_text(st.error_buf) == f"Failed to convert arg '{name}':\n{text}"
    assert strong(ptr) == before - 1  # the handle's count was given back all the same
    handle.free()


def test_declared_error_arrives_as_code_one(meeting, arm):
    handle = teleop.FollowerHandle(loopback(meeting, "robot"), teleop.FollowerSettings(), arm)
    tick = raw(f"{NS}_fn_method_followerhandle_tick", rt.ByteBuffer, ctypes.c_void_p, ctypes.c_uint64)
    st = fresh_status()
    buf = tick(handle._clone_ptr(), 0, ctypes.byref(st))
    assert st.code == 1
    assert (buf.capacity, buf.length) == (0, 0) and not buf.data
    assert rt.take_bytes(st.error_buf) == b"\0\0\0\5\0\0\0\x1ccall connect() before tick()"
    handle.free()


def test_buffer_services():
    l = teleop.lib()
    st = fresh_status()
    b = l.ffi_zentrova_teleop_buffer_alloc(5, ctypes.byref(st))
    assert st.code == 0 and (b.capacity, b.length) == (5, 5) and rt.read_buffer(b) == b"\0" * 5
    b = l.ffi_zentrova_teleop_buffer_reserve(b, 100, ctypes.byref(st))
    assert b.capacity >= 105 and b.length == 5
    l.ffi_zentrova_teleop_buffer_free(b, ctypes.byref(st))
    assert st.code == 0
    for fb in (rt.ForeignBytes(-1, None), rt.ForeignBytes(3, None)):
        st = fresh_status()
        l.ffi_zentrova_teleop_buffer_from_bytes(fb, ctypes.byref(st))
        assert st.code == 2
        rt.take_bytes(st.error_buf)
    st = fresh_status()
    l.ffi_zentrova_teleop_buffer_alloc(1 << 63, ctypes.byref(st))
    assert st.code == 2
    rt.take_bytes(st.error_buf)
    st = fresh_status()
    empty = l.ffi_zentrova_teleop_buffer_from_bytes(rt.ForeignBytes(0, None), ctypes.byref(st))
    assert st.code == 0 and empty.capacity == 0 and empty.length == 0
    l.ffi_zentrova_teleop_buffer_free(empty, ctypes.byref(st))
    # A malformed buffer handed in is an internal failure, not a crash.
    st = fresh_status()
    l.ffi_zentrova_teleop_buffer_free(rt.ByteBuffer(8, 4, None), ctypes.byref(st))
    assert st.code == 2
    rt.take_bytes(st.error_buf)


def label_frame(label_bytes: bytes) -> bytes:
    # A PushedFrame whose label is the given raw bytes (length prefix included).
    return label_bytes + b"\0\0\0\0" + b"\0" * 8 + b"\0\0\0\3" + b"\0" * 8


@pytest.mark.parametrize("frame,text", [
    (label_frame(b"\0\0\0\1\xff"), "invalid utf-8 sequence of 1 bytes from index 0"),
    (label_frame(b"\0\0\0\3ab\xe2"), "incomplete utf-8 byte sequence from index 2"),
    (label_frame(b"\xff\xff\xff\xff"), "out of range integral type conversion attempted"),
    (b"\0\0\0\x0aabc", "not enough bytes remaining in buffer (3 < 10)"),
])
def test_library_side_lifting_failures_name_the_argument(meeting, arm, frame, text):
    handle = teleop.FollowerHandle(loopback(meeting, "robot"), teleop.FollowerSettings(), arm)
    push = raw(f"{NS}_fn_method_followerhandle_push_frame", None, ctypes.c_void_p, rt.ByteBuffer)
    st = fresh_status()
    push(handle._clone_ptr(), rt.make_buffer(frame), ctypes.byref(st))
    assert st.code == 2
    assert rt.take_text(st.error_buf) == f"Failed to convert arg 'frame':\n{text}"
    # A top-level string argument is taken as its bytes, unchecked.
    estop = raw(f"{NS}_fn_method_followerhandle_estop", None, ctypes.c_void_p, rt.ByteBuffer)
    st = fresh_status()
    estop(handle._clone_ptr(), rt.make_buffer(b"\xff\xfe"), ctypes.byref(st))
    assert st.code == 0
    handle.free()
