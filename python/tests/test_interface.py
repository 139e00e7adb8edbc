"""The interface as the library exports it: contract version, metadata records and the
checksums derived from them, the generated code being current, and the value encoding."""

from __future__ import annotations

import math
import subprocess
import sys
from pathlib import Path

import pytest

import teleop
from teleop import _interface as itf
from teleop import _runtime as rt

ROOT = Path(__file__).resolve().parents[2]


def fnv1a_fold16(data: bytes) -> int:
    # Written out again here rather than imported, so the test checks the library's values.
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) % (1 << 64)
    return (h ^ (h >> 16) ^ (h >> 32) ^ (h >> 48)) & 0xFFFF


def test_contract_version_and_counts():
    assert teleop.lib().ffi_zentrova_teleop_contract_version() == 30
    assert len(itf.METADATA_SYMBOLS) == 156
    assert len(itf.CHECKSUMS) == 119
    kinds = {}
    for sym in itf.METADATA_SYMBOLS:
        kind = "NAMESPACE" if sym.startswith("TELEOP_META_NAMESPACE_") else sym.split("_")[5]
        kinds[kind] = kinds.get(kind, 0) + 1
    assert kinds == {"NAMESPACE": 1, "CONSTRUCTOR": 3, "FUNC": 8, "METHOD": 108, "RECORD": 19, "ENUM": 9,
                     "ERROR": 1, "INTERFACE": 7}


def test_every_checksum_is_the_fold_of_its_metadata_record():
    import ctypes

    l = teleop.lib()
    for sym, (expected, meta_sym) in itf.CHECKSUMS.items():
        record = rt.metadata_record(meta_sym)
        fn = getattr(l, sym)
        fn.restype = ctypes.c_uint16
        assert fn() == fnv1a_fold16(record) == expected, sym
    for sym in itf.METADATA_SYMBOLS:
        record = rt.metadata_record(sym)
        assert int.from_bytes(record[:4], "big") == len(record) - 4


def test_a_doc_change_changes_only_that_checksum():
    sys.path.insert(0, str(ROOT / "tools"))
    import json

    import gen_binding

    desc = json.loads(gen_binding.DESCRIPTION.read_text())
    before = dict((s, v) for s, v, _ in gen_binding.Meta(gen_binding.Interface(desc)).checksums)
    for m in desc["objects"][0]["methods"]:
        if m["name"] == "tick":
            m["doc"] += " (changed)"
    after = dict((s, v) for s, v, _ in gen_binding.Meta(gen_binding.Interface(desc)).checksums)
    changed = [s for s in before if before[s] != after[s]]
    assert changed == ["zentrova_teleop_ffi_checksum_method_followerhandle_tick"]


def _records(desc):
    return {r["name"]: r for r in desc["records"]}


def _add_field(record, field):
    return lambda desc: _records(desc)[record]["fields"].append(field)


@pytest.mark.parametrize("change,message", [
    (_add_field("CameraSpecFfi", ["source", "string"]),
     "CCameraSpec: the field source of CameraSpecFfi is neither a member nor fixed"),
    (_add_field("SafetyFfi", ["slew_max", "f64"]),
     "CFollowerSettings: the field safety.slew_max of FollowerSettings is neither a member nor fixed"),
    (lambda desc: _records(desc)["LeaderSettings"]["cpp_only"].append("nice"),
     "CLeaderSettings: the C++ member nice needs a fixed value"),
    (lambda desc: _records(desc)["CameraSpecFfi"]["c"]["members"].append(["source"]),
     "CameraSpecFfi: no field source"),
    (lambda desc: _records(desc)["FollowerSettings"]["c"]["fixed"].update({"control_hz": "1"}),
     "CFollowerSettings: control_hz is carried or fixed twice"),
    (lambda desc: desc["c_interface"]["sections"]["result structures"].remove("CFrameView"),
     "CFrameView is in no section of the header"),
])
def test_a_c_structure_that_does_not_account_for_its_record_stops_the_generator(change, message):
    # Every field of a record that crosses the C interface is a member of its structure or has
    # a fixed value: a field added to one side only never reaches the build.
    sys.path.insert(0, str(ROOT / "tools"))
    import json

    import gen_binding
    import gen_c_interface

    desc = json.loads(gen_binding.DESCRIPTION.read_text())
    gen_c_interface.CInterface(gen_binding.Interface(desc), gen_binding.parse_type)
    change(desc)
    with pytest.raises(gen_c_interface.DescriptionError) as e:
        gen_c_interface.CInterface(gen_binding.Interface(desc), gen_binding.parse_type)
    assert message in str(e.value)


def test_generated_code_is_current():
    r = subprocess.run([sys.executable, str(ROOT / "tools" / "gen_binding.py"), "--check"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("t,value,encoded", [
    ("string", "", b"\0\0\0\0"),
    ("option<u64>", None, b"\0"),
    ("seq<string>", [], b"\0\0\0\0"),
    ("map<string,f64>", {}, b"\0\0\0\0"),
    ("RecorderStateFfi", itf.RecorderStateFfi.COMPLETED, b"\0\0\0\3"),
    ("option<SafeStateReasonFfi>", itf.SafeStateReasonFfi.STALLED, b"\1\0\0\0\7"),
    ("option<bool>", True, b"\1\1"),
])
def test_encoding(t, value, encoded):
    assert rt.encode(t, value) == encoded
    assert rt.decode(t, encoded) == value


def test_sync_quality_is_64_bytes_and_errors_carry_the_bare_message():
    q = itf.SyncQuality(rows=1, rows_per_s=2.0, skew_p50_ms=0.0, skew_max_ms=0.0, interp_mean_ms=0.0,
                        interp_max_ms=0.0, coverage=math.inf, frames_unsynced=3)
    assert len(rt.encode("SyncQuality", q)) == 64
    out = bytearray()
    rt.ERROR_CODEC.write(out, itf.StateError("call connect() before tick()"))
    assert bytes(out) == b"\0\0\0\5\0\0\0\x1c" + b"call connect() before tick()"


@pytest.mark.parametrize("t,data,text", [
    ("option<bool>", b"\1\2", "unexpected byte for Boolean"),
    ("option<bool>", b"\2", "unexpected tag byte for Option"),
    ("option<bool>", b"\0\0", "junk data left in buffer after lifting (count: 1)"),
    ("string", b"\xff\xff\xff\xff", "out of range integral type conversion attempted"),
    ("string", b"\0\0\0\x0aabc", "not enough bytes remaining in buffer (3 < 10)"),
    ("PixelFormat", b"\0\0\0\5", "Invalid PixelFormat enum value: 5"),
])
def test_python_side_lifting_failures(t, data, text):
    with pytest.raises(rt.LiftError) as e:
        rt.decode(t, data)
    assert str(e.value) == text


def test_a_map_with_a_repeated_key_keeps_the_later_value():
    data = b"\0\0\0\2" + rt.encode("string", "a") + rt.encode("f64", 1.0) + rt.encode("string", "a") + \
        rt.encode("f64", 2.0)
    assert rt.decode("map<string,f64>", data) == {"a": 2.0}


def test_recorder_settings_are_the_six_fields_and_one_byte_more_is_junk():
    fields = [name for name, _ in itf.RECORDS["RecorderSettings"][1]]
    assert fields == ["root", "recording_id", "tol_ms", "max_wait_ms", "obs_hold_s", "status_period_s"]
    s = itf.RecorderSettings(root="r", recording_id=None, tol_ms=1.0, max_wait_ms=2.0, obs_hold_s=3.0,
                             status_period_s=4.0)
    data = rt.encode("RecorderSettings", s)
    assert data == b"\0\0\0\1r" + b"\0" + b"".join(rt.encode("f64", v) for v in (1.0, 2.0, 3.0, 4.0))
    assert rt.decode("RecorderSettings", data) == s
    with pytest.raises(rt.LiftError) as e:
        rt.decode("RecorderSettings", data + b"\0")
    assert str(e.value) == "junk data left in buffer after lifting (count: 1)"
