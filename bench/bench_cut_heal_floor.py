#!/usr/bin/python3
"""The floor of the way back from a UDP cut that heals, for the run program's fault table
(tests/teleop/room/run_program_faults_test.cpp, rows Cut5s and Cut30s) to be read against.

    /usr/bin/python3 bench/bench_cut_heal_floor.py webrtcbin|aiortc [CUT_SECONDS]

A direct pair of endpoints in this process, no room and none of the project's code:
GStreamer webrtcbin (its SCTP is the usrsctp built into libgstsctp.so), or aiortc (its own
SCTP in Python). Each side has two pre-negotiated data channels, a reliable ordered one
(id 1) and an unordered one without retransmits (id 2), and sends a 32-byte message on each
every 10 ms. After 3 s, all UDP is dropped with iptables (`-I INPUT -p udp -j DROP`, the
fault table's rule) for CUT_SECONDS (default 30), then the rule is removed (the heal).

By default every message is queued, so the cut leaves a backlog of 100 messages a second
per channel; TELEOP_CUT_FLOOR_BOUNDED=1 holds each channel's queue to the product's bounds
(64 KiB reliable, 4 KiB unreliable) instead. For webrtcbin, libnice is set up as the
product's engine sets it (UPnP and TCP off, keepalive-conncheck on; ..._KEEPALIVE_CONNCHECK=0
leaves it off).

TELEOP_CUT_FLOOR_TRACE=1 (webrtcbin or aiortc) also lists when SCTP packets were dropped
during the cut (dtls_records_dropped_at_s: seconds from the cut, count): the sender's
retransmission schedule.

The program re-runs itself under `unshare -n` (a private network namespace with only the
loopback interface), so the rule touches nothing else. One JSON line on standard output:
for each direction and channel, first_s (from the heal to the first message delivered after
it), first_sent_s (when that message had been sent, from the heal: negative when it is one
held over the cut) and new_s (from the heal to the first message sent after the heal being
delivered), or null when none came within 60 s; and the load.
"""
from __future__ import annotations

import json
import os
import struct
import subprocess
import sys
import threading
import time

PERIOD_S = 0.010
PAYLOAD = 32
WARM_S = 3.0
AFTER_S = 60.0
INSIDE = "TELEOP_CUT_FLOOR_INSIDE"
RULE = ["INPUT", "-p", "udp", "-j", "DROP"]
# TELEOP_CUT_FLOOR_KEEPALIVE_CONNCHECK=0 leaves libnice's default (off; the engine sets it on).
KEEPALIVE_CONNCHECK = os.environ.get("TELEOP_CUT_FLOOR_KEEPALIVE_CONNCHECK", "1") != "0"
# TELEOP_CUT_FLOOR_BOUNDED=1 holds each channel's queue to the product's bounds (64 KiB
# reliable, 4 KiB unreliable): a message that would pass them is not sent. Otherwise every
# message is queued, and the cut leaves a backlog of CUT_SECONDS * 100 messages per channel.
BOUNDED = os.environ.get("TELEOP_CUT_FLOOR_BOUNDED", "0") == "1"
LIMIT = {"reliable": 64 << 10, "unreliable": 4 << 10}


# TELEOP_CUT_FLOOR_TRACE=1 also says when DTLS application records (SCTP packets; first
# byte 23, at offset 28 behind a 20-byte IPv4 header) were dropped during the cut: the
# retransmission schedule. A second DROP rule in front of the cut's, so the cut is the same.
TRACE = os.environ.get("TELEOP_CUT_FLOOR_TRACE", "0") == "1"
DTLS_RULE = ["INPUT", "-p", "udp", "-m", "u32", "--u32", "28>>24=0x17", "-j", "DROP"]


def dropped_dtls():
    text = subprocess.run(["iptables", "-L", "INPUT", "-v", "-x", "-n"], check=True,
                          capture_output=True, text=True).stdout
    for line in text.splitlines():
        if "u32" in line:
            return int(line.split()[0])
    return 0


def within(kind, buffered):
    return not BOUNDED or buffered == 0 or buffered + PAYLOAD <= LIMIT[kind]


class Lane:
    """What one receiving channel got: (arrival, sequence number, send time)."""

    def __init__(self, name):
        self.name = name
        self.lock = threading.Lock()
        self.got = []

    def on(self, data):
        seq, sent = struct.unpack("!Qd", bytes(data[:16]))
        with self.lock:
            self.got.append((time.monotonic(), seq, sent))

    def summary(self, cut_at, heal_at):
        with self.lock:
            got = list(self.got)
        during = [g for g in got if cut_at + 0.2 < g[0] < heal_at]
        after = [g for g in got if g[0] >= heal_at]
        new = [g for g in after if g[2] >= heal_at]
        first = after[0] if after else None
        return {"first_s": round(first[0] - heal_at, 3) if first else None,
                "first_sent_s": round(first[2] - heal_at, 3) if first else None,
                "new_s": round(new[0][0] - heal_at, 3) if new else None,
                "during_cut": len(during), "received": len(got)}


def payload(seq):
    return struct.pack("!Qd", seq, time.monotonic()) + bytes(PAYLOAD - 16)


def iptables(op):
    subprocess.run(["iptables", op] + RULE, check=True)


def lanes():
    return {k: Lane(k) for k in ("a_to_b_reliable", "a_to_b_unreliable",
                                 "b_to_a_reliable", "b_to_a_unreliable")}


def done(got, heal_at):
    # Every lane has delivered a message sent after the heal.
    return all(any(g[2] >= heal_at for g in lane.got[-50:]) for lane in got.values())


def timeline(cut_s, send, got, extra):
    """The shared run: warm-up, cut, heal, until every lane is back or AFTER_S passed."""
    stop = threading.Event()

    def sender():
        seq = 0
        next_t = time.monotonic()
        while not stop.is_set():
            send(seq)
            seq += 1
            next_t += PERIOD_S
            time.sleep(max(0.0, next_t - time.monotonic()))

    thread = threading.Thread(target=sender, daemon=True)
    thread.start()
    time.sleep(WARM_S)
    if not all(lane.got for lane in got.values()):
        raise RuntimeError("no message on some lane before the cut")
    iptables("-I")
    if TRACE:
        subprocess.run(["iptables", "-I"] + DTLS_RULE, check=True)
    cut_at = time.monotonic()
    records = []
    if TRACE:
        # The dropped DTLS records (the SCTP packets inside them), every 50 ms.
        last = 0
        while time.monotonic() - cut_at < cut_s:
            n = dropped_dtls()
            if n > last:
                records.append((round(time.monotonic() - cut_at, 2), n - last))
                last = n
            time.sleep(0.05)
        subprocess.run(["iptables", "-D"] + DTLS_RULE, check=True)
    else:
        time.sleep(cut_s)
    iptables("-D")
    heal_at = time.monotonic()
    while time.monotonic() - heal_at < AFTER_S and not done(got, heal_at):
        time.sleep(0.05)
    time.sleep(0.2)
    stop.set()
    thread.join()
    out = {"cut_s": cut_s, "bounded": BOUNDED, "load": os.getloadavg()[0]}
    if TRACE:
        out["dtls_records_dropped_at_s"] = records
    out.update(extra() if callable(extra) else extra)
    out.update({k: lane.summary(cut_at, heal_at) for k, lane in got.items()})
    print(json.dumps(out), flush=True)


# ---------------------------------------------------------------------------
# A direct webrtcbin pair

def webrtcbin_pair(cut_s):
    from webrtc_pair import GLib, Gst, GstWebRTC, NiceSetup, WebrtcbinPair

    # ICE as the product's engine sets it, with 127.0.0.1 as the one local address.
    pair = WebrtcbinPair(("a", "b"), nice=NiceSetup(KEEPALIVE_CONNCHECK))
    a, b = pair.a, pair.b
    reliable = Gst.Structure.new_from_string("opts,ordered=true,negotiated=true,id=1")
    unreliable = Gst.Structure.new_from_string(
        "opts,ordered=false,max-retransmits=0,negotiated=true,id=2")
    channels = {}
    for side, wb in (("a", a), ("b", b)):
        channels[side + "_reliable"] = wb.emit("create-data-channel", "reliable", reliable)
        channels[side + "_unreliable"] = wb.emit("create-data-channel", "unreliable", unreliable)
    got = lanes()
    for key, ch in channels.items():
        side, kind = key.split("_")
        into = got[("b_to_a_" if side == "a" else "a_to_b_") + kind]
        ch.connect("on-message-data", lambda c, data, into=into: into.on(data.get_data()))

    pair.negotiate()
    deadline = time.monotonic() + 20
    while not all(ch.get_property("ready-state") == GstWebRTC.WebRTCDataChannelState.OPEN
                  for ch in channels.values()):
        if time.monotonic() > deadline:
            raise TimeoutError("the direct pair did not connect")
        time.sleep(0.02)

    def send(seq):
        for key, ch in channels.items():
            if within(key.split("_")[1], ch.get_property("buffered-amount")):
                ch.emit("send-data", GLib.Bytes.new(payload(seq)))

    timeline(cut_s, send, got, {"pair": "webrtcbin", "gstreamer": Gst.version_string(),
                                "keepalive_conncheck": KEEPALIVE_CONNCHECK})
    # No teardown: the process ends at once after the measurement (pipelines kept alive).
    return pair


# ---------------------------------------------------------------------------
# A direct aiortc pair

def aiortc_pair(cut_s):
    import asyncio

    import aioice.ice
    import aiortc
    from aiortc import RTCPeerConnection

    # aioice leaves 127.0.0.1 out of its host candidates; it is the only address here.
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    loop = asyncio.new_event_loop()
    threading.Thread(target=loop.run_forever, daemon=True).start()

    def run(coro, timeout=30):
        return asyncio.run_coroutine_threadsafe(coro, loop).result(timeout)

    got = lanes()
    channels = {}

    async def setup():
        a, b = RTCPeerConnection(), RTCPeerConnection()
        opened = []
        for side, pc in (("a", a), ("b", b)):
            rel = pc.createDataChannel("reliable", negotiated=True, id=1, ordered=True)
            unrel = pc.createDataChannel("unreliable", negotiated=True, id=2, ordered=False,
                                         maxRetransmits=0)
            for kind, ch in (("reliable", rel), ("unreliable", unrel)):
                channels[side + "_" + kind] = ch
                into = got[("b_to_a_" if side == "a" else "a_to_b_") + kind]
                ch.on("message", into.on)
                ev = asyncio.Event()
                ch.on("open", ev.set)
                opened.append(ev)
        await a.setLocalDescription(await a.createOffer())
        await b.setRemoteDescription(a.localDescription)
        await b.setLocalDescription(await b.createAnswer())
        await a.setRemoteDescription(b.localDescription)
        await asyncio.wait_for(asyncio.gather(*(ev.wait() for ev in opened)), 20)
        return a, b

    a, b = run(setup())

    def send(seq):
        def on_loop():
            for key, ch in channels.items():
                if ch.readyState == "open" and within(key.split("_")[1], ch.bufferedAmount):
                    ch.send(payload(seq))
        loop.call_soon_threadsafe(on_loop)

    timeline(cut_s, send, got, lambda: {
        "pair": "aiortc", "aiortc": aiortc.__version__,
        "connection_states": [a.connectionState, b.connectionState]})

    async def close():
        await a.close()
        await b.close()
    try:
        run(close(), 10)
    except Exception:  # noqa: BLE001 - closing after the measurement is best effort
        pass


def main():
    which = sys.argv[1] if len(sys.argv) > 1 else "webrtcbin"
    cut_s = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
    if which not in ("webrtcbin", "aiortc"):
        print("usage: bench_cut_heal_floor.py webrtcbin|aiortc [CUT_SECONDS]", file=sys.stderr)
        return 2
    if os.environ.get(INSIDE) != "1":
        env = dict(os.environ, **{INSIDE: "1"})
        script = os.path.abspath(__file__)
        return subprocess.call(["unshare", "-n", "sh", "-c",
                                'ip link set lo up && exec /usr/bin/python3 "$0" "$@"',
                                script, which, str(cut_s)], env=env)
    if which == "webrtcbin":
        webrtcbin_pair(cut_s)
    else:
        aiortc_pair(cut_s)
    os._exit(0)  # the engines' threads are not waited for


if __name__ == "__main__":
    sys.exit(main())
