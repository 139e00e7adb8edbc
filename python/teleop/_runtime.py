"""The binding interface's call protocol over ctypes: loading the library, buffers,
the call status, the value encoding, object handles, host callback tables and futures.

Everything here is internal; the public classes are in _interface.py.
"""

from __future__ import annotations

import asyncio
import ctypes
import ctypes.util
import itertools
import math
import os
import struct
import threading
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

# The generated interface module (records, enums, errors, checksums, callback tables).
# It hands itself over when it is imported; this module never imports it.
itf: Any = None


def register_interface(module) -> None:
    global itf
    itf = module


CONTRACT_VERSION = 30
NAMESPACE = "zentrova_teleop_ffi"
_SERVICE = "ffi_zentrova_teleop_"


class ByteBuffer(ctypes.Structure):
    _fields_ = [("capacity", ctypes.c_uint64), ("length", ctypes.c_uint64),
                ("data", ctypes.POINTER(ctypes.c_uint8))]


class ForeignBytes(ctypes.Structure):
    _fields_ = [("len", ctypes.c_int32), ("data", ctypes.c_void_p)]


class CallStatus(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int8), ("error_buf", ByteBuffer)]


CALL_OK, CALL_ERROR, CALL_INTERNAL, CALL_CANCELLED = 0, 1, 2, 3
POLL_READY, POLL_WAKE = 0, 1


class InternalError(RuntimeError):
    """The library failed inside a call (not one of the interface's declared errors)."""


class InterfaceMismatch(ImportError):
    """The library was not built from the interface these bindings were generated from."""


class LiftError(ValueError):
    """A value in a buffer that cannot be read."""


class RawReply:
    """Returned from a host callback, hands these bytes to the library as the result
    buffer unencoded (for hosts that encode themselves, and for tests)."""

    def __init__(self, data: bytes) -> None:
        self.data = bytes(data)


# ---------------------------------------------------------------------------
# Loading


def library_candidates() -> List[str]:
    """Where the library is looked for: TELEOP_LIBRARY, next to the package, the system."""
    out = []
    env = os.environ.get("TELEOP_LIBRARY")
    if env:
        out.append(env)
    here = Path(__file__).resolve().parent
    for name in ("libteleop.so", "libteleop.so.0"):
        if (here / name).exists():
            out.append(str(here / name))
    found = ctypes.util.find_library("teleop")
    out.append(found or "libteleop.so.0")
    return out


_lib: Optional[ctypes.CDLL] = None
_lib_lock = threading.Lock()


def lib() -> ctypes.CDLL:
    global _lib
    if _lib is not None:
        return _lib
    with _lib_lock:
        if _lib is None:
            errors = []
            for cand in library_candidates():
                try:
                    loaded = ctypes.CDLL(cand)
                except OSError as e:
                    errors.append(f"{cand}: {e}")
                    if os.environ.get("TELEOP_LIBRARY") == cand:
                        break  # an explicit choice that fails is not silently replaced
                    continue
                _prepare(loaded)
                _lib = loaded
                break
            else:
                raise OSError("cannot load the teleop library (set TELEOP_LIBRARY): " + "; ".join(errors))
            if _lib is None:
                raise OSError("cannot load the teleop library: " + "; ".join(errors))
    return _lib


def _prepare(l: ctypes.CDLL) -> None:
    l.ffi_zentrova_teleop_contract_version.restype = ctypes.c_uint32
    l.ffi_zentrova_teleop_contract_version.argtypes = []
    version = l.ffi_zentrova_teleop_contract_version()
    if version != CONTRACT_VERSION:
        raise InterfaceMismatch(f"library speaks call protocol {version}, these bindings {CONTRACT_VERSION}")
    for sym, (value, _meta) in itf.CHECKSUMS.items():
        fn = getattr(l, sym)
        fn.restype = ctypes.c_uint16
        fn.argtypes = []
        got = fn()
        if got != value:
            raise InterfaceMismatch(f"{sym}: library {got}, bindings {value}: regenerate the bindings")
    sig = {
        "buffer_alloc": (ByteBuffer, [ctypes.c_uint64, ctypes.POINTER(CallStatus)]),
        "buffer_from_bytes": (ByteBuffer, [ForeignBytes, ctypes.POINTER(CallStatus)]),
        "buffer_free": (None, [ByteBuffer, ctypes.POINTER(CallStatus)]),
        "buffer_reserve": (ByteBuffer, [ByteBuffer, ctypes.c_uint64, ctypes.POINTER(CallStatus)]),
        "future_poll_void": (None, [ctypes.c_void_p, FUTURE_CONTINUATION, ctypes.c_uint64]),
        "future_cancel_void": (None, [ctypes.c_void_p]),
        "future_complete_void": (None, [ctypes.c_void_p, ctypes.POINTER(CallStatus)]),
        "future_free_void": (None, [ctypes.c_void_p]),
    }
    for name, (res, args) in sig.items():
        fn = getattr(l, _SERVICE + name)
        fn.restype = res
        fn.argtypes = args
    global _buffer_free
    _buffer_free = getattr(l, _SERVICE + "buffer_free")
    _install_tables(l)


# ---------------------------------------------------------------------------
# Buffers


def make_buffer(data: bytes) -> ByteBuffer:
    """A library-owned buffer holding a copy of data."""
    st = CallStatus()
    fb = ForeignBytes(len(data), ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p) if data else None)
    buf = lib().ffi_zentrova_teleop_buffer_from_bytes(fb, ctypes.byref(st))
    if st.code != CALL_OK:
        raise InternalError(take_text(st.error_buf))
    return buf


# The buffer-free service, bound once the library is loaded (every returned buffer goes
# back through it, so it is not looked up per call).
_buffer_free = None


def free_buffer(buf: ByteBuffer) -> None:
    fn = _buffer_free
    if fn is None:
        lib()
        fn = _buffer_free
    fn(buf, CallStatus())


def read_buffer(buf: ByteBuffer) -> bytes:
    if not buf.data or buf.length == 0:
        return b""
    return ctypes.string_at(buf.data, buf.length)


def take_bytes(buf: ByteBuffer) -> bytes:
    """The buffer's bytes; the buffer is freed."""
    data = read_buffer(buf)
    if buf.capacity:
        free_buffer(buf)
    return data


def take_text(buf: ByteBuffer) -> str:
    return take_bytes(buf).decode("utf-8", errors="replace")


# ---------------------------------------------------------------------------
# The value encoding


class Codec:
    def write(self, out: bytearray, v: Any) -> None:
        raise NotImplementedError

    def read(self, data: bytes, pos: int) -> Tuple[Any, int]:
        raise NotImplementedError

    def default(self) -> Any:
        raise NotImplementedError


def _need(data: bytes, pos: int, n: int) -> None:
    if len(data) - pos < n:
        raise LiftError(f"not enough bytes remaining in buffer ({len(data) - pos} < {n})")


class _Fixed(Codec):
    def __init__(self, fmt: str, check: Callable[[Any], Any], zero: Any) -> None:
        self.st = struct.Struct(">" + fmt)
        self.check = check
        self.zero = zero

    def write(self, out, v):
        out += self.st.pack(self.check(v))

    def read(self, data, pos):
        _need(data, pos, self.st.size)
        return self.st.unpack_from(data, pos)[0], pos + self.st.size

    def default(self):
        return self.zero


def _int_check(lo: int, hi: int, what: str) -> Callable[[Any], int]:
    def check(v):
        if isinstance(v, bool) or not isinstance(v, int):
            if hasattr(v, "__index__"):
                v = v.__index__()
            else:
                raise TypeError(f"{what} expected, got {type(v).__name__}")
        if not lo <= v <= hi:
            raise OverflowError(f"{v} out of range for {what}")
        return v
    return check


def _float_check(v):
    if isinstance(v, (int, float)) and not isinstance(v, bool):
        return float(v)
    raise TypeError(f"f64 expected, got {type(v).__name__}")


class _Bool(Codec):
    def write(self, out, v):
        if not isinstance(v, bool):
            raise TypeError(f"bool expected, got {type(v).__name__}")
        out.append(1 if v else 0)

    def read(self, data, pos):
        _need(data, pos, 1)
        b = data[pos]
        if b > 1:
            raise LiftError("unexpected byte for Boolean")
        return b == 1, pos + 1

    def default(self):
        return False


_I32 = struct.Struct(">i")


def _write_count(out: bytearray, n: int) -> None:
    if n > 0x7FFFFFFF:
        raise OverflowError("value too long to encode")
    out += _I32.pack(n)


def _read_count(data: bytes, pos: int) -> Tuple[int, int]:
    _need(data, pos, 4)
    n = _I32.unpack_from(data, pos)[0]
    if n < 0:
        raise LiftError("out of range integral type conversion attempted")
    return n, pos + 4


class _String(Codec):
    def write(self, out, v):
        if not isinstance(v, str):
            raise TypeError(f"str expected, got {type(v).__name__}")
        b = v.encode("utf-8")
        _write_count(out, len(b))
        out += b

    def read(self, data, pos):
        n, pos = _read_count(data, pos)
        _need(data, pos, n)
        return bytes(data[pos:pos + n]).decode("utf-8"), pos + n

    def default(self):
        return ""


class _Bytes(Codec):
    def write(self, out, v):
        b = bytes(v)
        _write_count(out, len(b))
        out += b

    def read(self, data, pos):
        n, pos = _read_count(data, pos)
        _need(data, pos, n)
        return bytes(data[pos:pos + n]), pos + n

    def default(self):
        return b""


class _Option(Codec):
    def __init__(self, inner: Codec) -> None:
        self.inner = inner

    def write(self, out, v):
        if v is None:
            out.append(0)
        else:
            out.append(1)
            self.inner.write(out, v)

    def read(self, data, pos):
        _need(data, pos, 1)
        tag = data[pos]
        if tag > 1:
            raise LiftError("unexpected tag byte for Option")
        if tag == 0:
            return None, pos + 1
        return self.inner.read(data, pos + 1)

    def default(self):
        return None


class _Seq(Codec):
    def __init__(self, inner: Codec) -> None:
        self.inner = inner

    def write(self, out, v):
        items = list(v)
        _write_count(out, len(items))
        for e in items:
            self.inner.write(out, e)

    def read(self, data, pos):
        n, pos = _read_count(data, pos)
        out = []
        for _ in range(n):
            e, pos = self.inner.read(data, pos)
            out.append(e)
        return out, pos

    def default(self):
        return []


class _Map(Codec):
    def __init__(self, k: Codec, v: Codec) -> None:
        self.k, self.v = k, v

    def write(self, out, m):
        _write_count(out, len(m))
        for key, value in m.items():
            self.k.write(out, key)
            self.v.write(out, value)

    def read(self, data, pos):
        n, pos = _read_count(data, pos)
        out = {}
        for _ in range(n):
            key, pos = self.k.read(data, pos)
            out[key], pos = self.v.read(data, pos)
        return out, pos

    def default(self):
        return {}


class _Enum(Codec):
    def __init__(self, cls) -> None:
        self.cls = cls
        self.members = {int(m): m for m in cls}  # a dict look-up costs less than cls(i)

    def write(self, out, v):
        out += _I32.pack(int(self.cls(v)))

    def read(self, data, pos):
        _need(data, pos, 4)
        i = _I32.unpack_from(data, pos)[0]
        m = self.members.get(i)
        if m is None:
            raise LiftError(f"Invalid {self.cls.__name__} enum value: {i}")
        return m, pos + 4

    def default(self):
        return self.cls(1)


class _Record(Codec):
    def __init__(self, cls, fields: List[Tuple[str, Codec]]) -> None:
        self.cls = cls
        self.fields = fields

    def write(self, out, v):
        if not isinstance(v, self.cls):
            raise TypeError(f"{self.cls.__name__} expected, got {type(v).__name__}")
        for name, codec in self.fields:
            try:
                codec.write(out, getattr(v, name))
            except (TypeError, OverflowError, ValueError) as e:
                raise type(e)(f"{self.cls.__name__}.{name}: {e}") from None

    def read(self, data, pos):
        kw = {}
        for name, codec in self.fields:
            kw[name], pos = codec.read(data, pos)
        return self.cls(**kw), pos

    def default(self):
        return self.cls(**{n: c.default() for n, c in self.fields})


class _Error(Codec):
    def write(self, out, e):
        out += _I32.pack(e.index)
        _String().write(out, e.msg)

    def read(self, data, pos):
        _need(data, pos, 4)
        i = _I32.unpack_from(data, pos)[0]
        if i not in itf.ERROR_VARIANTS:
            raise LiftError(f"Invalid TeleopError enum value: {i}")
        msg, pos = _String().read(data, pos + 4)
        return itf.ERROR_VARIANTS[i](msg), pos


_SCALARS: Dict[str, Codec] = {
    "bool": _Bool(),
    "u8": _Fixed("B", _int_check(0, 0xFF, "u8"), 0),
    "u32": _Fixed("I", _int_check(0, 0xFFFFFFFF, "u32"), 0),
    "i32": _Fixed("i", _int_check(-0x80000000, 0x7FFFFFFF, "i32"), 0),
    "u64": _Fixed("Q", _int_check(0, 0xFFFFFFFFFFFFFFFF, "u64"), 0),
    "f64": _Fixed("d", _float_check, 0.0),
    "string": _String(),
    "bytes": _Bytes(),
}
_codecs: Dict[str, Codec] = {}
ERROR_CODEC = _Error()


def _split_top(inner: str) -> List[str]:
    depth, start, parts = 0, 0, []
    for i, c in enumerate(inner):
        depth += c == "<"
        depth -= c == ">"
        if c == "," and depth == 0:
            parts.append(inner[start:i])
            start = i + 1
    parts.append(inner[start:])
    return [p.strip() for p in parts]


def codec(t: str) -> Codec:
    """The codec of a type spelled as in the interface description."""
    c = _codecs.get(t)
    if c is not None:
        return c
    if t in _SCALARS:
        c = _SCALARS[t]
    elif t.startswith("option<"):
        c = _Option(codec(t[7:-1]))
    elif t.startswith("seq<"):
        c = _Seq(codec(t[4:-1]))
    elif t.startswith("map<"):
        k, v = _split_top(t[4:-1])
        c = _Map(codec(k), codec(v))
    elif t in itf.ENUMS:
        c = _Enum(itf.ENUMS[t])
    elif t in itf.RECORDS:
        cls, fields = itf.RECORDS[t]
        rec = _Record(cls, [])
        _codecs[t] = rec  # records may nest
        rec.fields = [(n, codec(ft)) for n, ft in fields]
        c = rec
    else:
        raise KeyError(f"unknown type {t}")
    _codecs[t] = c
    return c


def encode(t: str, v: Any) -> bytes:
    out = bytearray()
    codec(t).write(out, v)
    return bytes(out)


def decode(t: str, data: bytes) -> Any:
    v, pos = codec(t).read(data, 0)
    if pos != len(data):
        raise LiftError(f"junk data left in buffer after lifting (count: {len(data) - pos})")
    return v


def default_of(t: str) -> Any:
    return codec(t).default()


# ---------------------------------------------------------------------------
# Calls


_SCALAR_CTYPES = {"bool": ctypes.c_int8, "u8": ctypes.c_uint8, "u32": ctypes.c_uint32, "i32": ctypes.c_int32,
                  "u64": ctypes.c_uint64, "f64": ctypes.c_double}


def _is_callback(t: str) -> bool:
    return t in itf.CALLBACK_INTERFACES


def c_type(t: str):
    if t in _SCALAR_CTYPES:
        return _SCALAR_CTYPES[t]
    if _is_callback(t):
        return ctypes.c_uint64
    return ByteBuffer


def lower_arg(t: str, v: Any):
    """A Python value as the argument of an export (a buffer belongs to the library)."""
    if t == "bool":
        if not isinstance(v, bool):
            raise TypeError(f"bool expected, got {type(v).__name__}")
        return 1 if v else 0
    if t in ("u8", "u32", "i32", "u64"):
        return _SCALARS[t].check(v)
    if t == "f64":
        return _float_check(v)
    if t == "string":
        if not isinstance(v, str):
            raise TypeError(f"str expected, got {type(v).__name__}")
        return make_buffer(v.encode("utf-8"))
    if _is_callback(t):
        return host_handle(t, v)
    return make_buffer(encode(t, v))


def lift_result(t: Optional[str], v: Any) -> Any:
    if t is None:
        return None
    if t == "bool":
        return v != 0
    if t in _SCALAR_CTYPES:
        return v
    if t == "string":
        return take_bytes(v).decode("utf-8", errors="replace")
    return decode(t, take_bytes(v))


def lifter(t: Optional[str]) -> Callable[[Any], Any]:
    """lift_result for one result type, with the type's codec looked up once."""
    if t is None:
        return lambda v: None
    if t == "bool":
        return lambda v: v != 0
    if t in _SCALAR_CTYPES:
        return lambda v: v
    if t == "string":
        return lambda v: take_bytes(v).decode("utf-8", errors="replace")
    c = codec(t)
    string_at = ctypes.string_at

    def lift(v):
        # take_bytes, written out: this runs once per call of every method with a result.
        n = v.length
        data = string_at(v.data, n) if n and v.data else b""
        if v.capacity:
            free_buffer(v)
        value, pos = c.read(data, 0)
        if pos != len(data):
            raise LiftError(f"junk data left in buffer after lifting (count: {len(data) - pos})")
        return value

    return lift


def check_status(st: CallStatus) -> None:
    if st.code == CALL_OK:
        return
    if st.code == CALL_ERROR:
        raise decode_error(take_bytes(st.error_buf))
    if st.code == CALL_CANCELLED:
        raise asyncio.CancelledError()
    raise InternalError(take_text(st.error_buf))


def decode_error(data: bytes):
    v, pos = ERROR_CODEC.read(data, 0)
    return v


class MethodSpec:
    """One export: its symbol, argument and result types; bound to the library on first use."""

    __slots__ = ("symbol", "args", "result", "error", "fn", "is_object", "lift")

    def __init__(self, symbol: str, args: Sequence[Tuple[str, str]], result: Optional[str], error: bool) -> None:
        self.symbol = symbol
        self.args = list(args)
        self.result = result
        self.error = error
        self.fn = None
        self.is_object = "_fn_method_" in symbol
        self.lift = None

    def bind(self):
        fn = getattr(lib(), self.symbol)
        argtypes = [ctypes.c_void_p] if self.is_object else []
        argtypes += [c_type(t) for _, t in self.args]
        argtypes.append(ctypes.POINTER(CallStatus))
        fn.argtypes = argtypes
        fn.restype = None if self.result is None else c_type(self.result)
        self.lift = lifter(self.result)
        self.fn = fn
        return fn

    def lower_args(self, values) -> list:
        if len(values) != len(self.args):
            raise TypeError(f"{self.symbol}: {len(self.args)} arguments expected, got {len(values)}")
        out = []
        try:
            for (name, t), v in zip(self.args, values):
                try:
                    out.append(lower_arg(t, v))
                except (TypeError, OverflowError, ValueError) as e:
                    raise type(e)(f"argument '{name}': {e}") from None
        except BaseException:
            for a in out:  # buffers made so far go back
                if isinstance(a, ByteBuffer):
                    free_buffer(a)
            raise
        return out


def call_function(spec: MethodSpec, values) -> Any:
    fn = spec.fn or spec.bind()
    args = spec.lower_args(values)
    st = CallStatus()
    r = fn(*args, ctypes.byref(st))
    check_status(st)
    return lift_result(spec.result, r)


def construct(symbol: str, arg_spec, values) -> int:
    spec = MethodSpec(symbol, arg_spec, None, False)
    try:
        fn = getattr(lib(), symbol)
    except AttributeError:
        raise NotImplementedError(f"this build of the library has no {symbol}") from None
    fn.argtypes = [c_type(t) for _, t in arg_spec] + [ctypes.POINTER(CallStatus)]
    fn.restype = ctypes.c_void_p
    args = spec.lower_args(values)
    st = CallStatus()
    ptr = fn(*args, ctypes.byref(st))
    check_status(st)
    if not ptr:
        raise InternalError(f"{symbol} returned no object")
    return ptr


# The status a clone is handed: cloning cannot fail, so the library never writes it, and
# one record serves every call on every thread.
_CLONE_STATUS = CallStatus()


class ObjectBase:
    """A library object: holds one strong count, given back by close() or when collected."""

    _free_symbol = ""
    _clone_symbol = ""

    def __init__(self, ptr: int) -> None:
        self._ptr = ptr
        l = lib()
        self._clone_fn = getattr(l, self._clone_symbol)
        self._clone_fn.argtypes = [ctypes.c_void_p, ctypes.POINTER(CallStatus)]
        self._clone_fn.restype = ctypes.c_void_p
        self._free_fn = getattr(l, self._free_symbol)
        self._free_fn.argtypes = [ctypes.c_void_p, ctypes.POINTER(CallStatus)]
        self._free_fn.restype = None

    def _clone_ptr(self) -> int:
        ptr = self._ptr
        if not ptr:
            raise InternalError(f"{type(self).__name__} was freed")
        return self._clone_fn(ptr, _CLONE_STATUS)

    def _call(self, spec: MethodSpec, values) -> Any:
        # The common road of every method, kept short: a call costs what its ctypes calls
        # cost and little more.
        fn = spec.fn or spec.bind()
        ptr = self._ptr
        if not ptr:
            raise InternalError(f"{type(self).__name__} was freed")
        st = CallStatus()
        if values or spec.args:
            args = spec.lower_args(values)
            r = fn(self._clone_fn(ptr, _CLONE_STATUS), *args, st)
        else:
            r = fn(self._clone_fn(ptr, _CLONE_STATUS), st)
        if st.code != CALL_OK:
            check_status(st)
        return spec.lift(r)

    def free(self) -> None:
        """Gives this object's count back; the object goes when no call still holds it.
        Disconnect first: freeing does not disconnect a session."""
        ptr, self._ptr = self._ptr, None
        if ptr:
            st = CallStatus()
            self._free_fn(ptr, ctypes.byref(st))
            check_status(st)

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.free()

    def __del__(self) -> None:
        try:
            self.free()
        except Exception:
            pass


# ---------------------------------------------------------------------------
# Host callback tables


_handles: Dict[int, Any] = {}
_handles_lock = threading.Lock()
_next_handle = itertools.count(1)
_tables: Dict[str, Any] = {}  # kept for the life of the process
_install_lock = threading.Lock()


def host_handle(iface: str, obj: Any) -> int:
    """An odd handle standing for obj, released by the library when it lets go."""
    if obj is None:
        raise TypeError(f"{iface} object expected, got None")
    with _handles_lock:
        h = 2 * next(_next_handle) + 1
        _handles[h] = obj
    return h


def live_host_handles() -> int:
    with _handles_lock:
        return len(_handles)


def _write_error(status, code: int, data: bytes) -> None:
    status.contents.code = code
    status.contents.error_buf = make_buffer(data)


def _describe(e: BaseException) -> str:
    text = str(e)
    return f"{type(e).__name__}: {text}" if text else type(e).__name__


def _make_entry(iface: str, mname: str, args: List[Tuple[str, str]], result: Optional[str], has_error: bool):
    def entry(handle, *rest):
        *raw_args, result_ptr, status = rest
        try:
            try:
                values = []
                for (name, t), raw in zip(args, raw_args):
                    if t == "bool":
                        values.append(raw != 0)
                    elif t in _SCALAR_CTYPES:
                        values.append(raw)
                    elif t == "string":
                        values.append(take_bytes(raw).decode("utf-8", errors="replace"))
                    else:
                        values.append(decode(t, take_bytes(raw)))
                with _handles_lock:
                    obj = _handles[handle]
                value = getattr(obj, mname)(*values)
                if result is not None:
                    data = value.data if isinstance(value, RawReply) else (
                        value.encode("utf-8") if result == "string" else encode(result, value))
                    ctypes.cast(result_ptr, ctypes.POINTER(ByteBuffer))[0] = make_buffer(data)
            except itf.TeleopError as e:
                if has_error:
                    out = bytearray()
                    ERROR_CODEC.write(out, e)
                    _write_error(status, CALL_ERROR, bytes(out))
                else:
                    _write_error(status, CALL_INTERNAL, _describe(e).encode())
            except BaseException as e:  # noqa: BLE001 - nothing may escape into the library
                _write_error(status, CALL_INTERNAL, _describe(e).encode())
        except BaseException:  # noqa: BLE001 - even the report failed: a bare failure code
            try:
                status.contents.code = CALL_INTERNAL
            except BaseException:  # noqa: BLE001
                pass

    argtypes = [c_type(t) for _, t in args]
    proto = ctypes.CFUNCTYPE(None, ctypes.c_uint64, *argtypes, ctypes.c_void_p, ctypes.POINTER(CallStatus))
    return proto(entry)


def _release(handle: int) -> None:
    try:
        with _handles_lock:
            _handles.pop(handle, None)
    except BaseException:  # noqa: BLE001
        pass


def _clone(handle: int) -> int:
    try:
        with _handles_lock:
            obj = _handles[handle]
            h = 2 * next(_next_handle) + 1
            _handles[h] = obj
        return h
    except BaseException:  # noqa: BLE001
        return 0


_RELEASE = ctypes.CFUNCTYPE(None, ctypes.c_uint64)(_release)
_CLONE = ctypes.CFUNCTYPE(ctypes.c_uint64, ctypes.c_uint64)(_clone)


def _install_tables(l: ctypes.CDLL) -> None:
    with _install_lock:
        for iface, methods in itf.CALLBACK_METHODS.items():
            if iface in _tables:
                continue
            entries = [_make_entry(iface, n, a, r, e) for n, a, r, e in methods]
            fields = [("release", type(_RELEASE)), ("clone", type(_CLONE))]
            fields += [(n, type(e)) for (n, *_), e in zip(methods, entries)]
            table_cls = type(f"{iface}Table", (ctypes.Structure,), {"_fields_": fields})
            table = table_cls(_RELEASE, _CLONE, *entries)
            _tables[iface] = (table, entries)
            fn = getattr(l, f"{NAMESPACE}_fn_init_callback_vtable_{iface.lower()}")
            fn.argtypes = [ctypes.c_void_p]
            fn.restype = None
            fn(ctypes.addressof(table))


# ---------------------------------------------------------------------------
# Futures


FUTURE_CONTINUATION = ctypes.CFUNCTYPE(None, ctypes.c_uint64, ctypes.c_int8)
_waiters: Dict[int, Tuple[asyncio.AbstractEventLoop, asyncio.Future]] = {}
_waiters_lock = threading.Lock()
_next_waiter = itertools.count(1)


def _wake(fut: asyncio.Future, code: int) -> None:
    if not fut.done():
        fut.set_result(code)


def _continuation(token: int, code: int) -> None:
    try:
        with _waiters_lock:
            entry = _waiters.pop(token, None)
        if entry is not None:
            loop, fut = entry
            loop.call_soon_threadsafe(_wake, fut, code)
    except BaseException:  # noqa: BLE001 - a closed loop: the waiter is gone anyway
        pass


_CONTINUATION = FUTURE_CONTINUATION(_continuation)


async def await_future(obj: ObjectBase, symbol: str) -> None:
    """Runs an asynchronous method export to its end on the running event loop."""
    l = lib()
    fn = getattr(l, symbol)
    fn.argtypes = [ctypes.c_void_p]
    fn.restype = ctypes.c_void_p
    fut = fn(obj._clone_ptr())
    if not fut:
        raise InternalError(f"{symbol}: no future")
    loop = asyncio.get_running_loop()
    try:
        while True:
            waiter = loop.create_future()
            token = next(_next_waiter)
            with _waiters_lock:
                _waiters[token] = (loop, waiter)
            l.ffi_zentrova_teleop_future_poll_void(fut, _CONTINUATION, token)
            try:
                code = await waiter
            except asyncio.CancelledError:
                with _waiters_lock:
                    _waiters.pop(token, None)
                l.ffi_zentrova_teleop_future_cancel_void(fut)
                raise
            if code == POLL_READY:
                break
        st = CallStatus()
        l.ffi_zentrova_teleop_future_complete_void(fut, ctypes.byref(st))
        check_status(st)
    finally:
        l.ffi_zentrova_teleop_future_free_void(fut)


# ---------------------------------------------------------------------------
# Metadata


def metadata_record(symbol: str) -> bytes:
    """The bytes of one exported metadata record (a 4-byte length, then the body)."""
    l = lib()
    head = (ctypes.c_uint8 * 4).in_dll(l, symbol)
    n = int.from_bytes(bytes(head), "big")
    return bytes((ctypes.c_uint8 * (4 + n)).in_dll(l, symbol))


def fnv1a_fold16(data: bytes) -> int:
    h = 0xCBF29CE484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return (h ^ (h >> 16) ^ (h >> 32) ^ (h >> 48)) & 0xFFFF


def finite(v: float) -> bool:
    return math.isfinite(v)
