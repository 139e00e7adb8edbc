#!/usr/bin/python3
"""The floor of the way back from a UDP cut that heals, or from a spell of heavy UDP loss
that ends, for the run program's fault table (tests/teleop/room/run_program_faults_test.cpp,
rows Cut5s, Cut30s and Loss30PercentFor60s) to be read against.

    /usr/bin/python3 bench/bench_cut_heal_floor.py webrtcbin|aiortc [SECONDS [DROP]]

A direct pair of endpoints in this process, no room and none of the project's code:
GStreamer webrtcbin (its SCTP is the usrsctp built into libgstsctp.so), or aiortc (its own
SCTP in Python). Each side has two pre-negotiated data channels, a reliable ordered one
(id 1) and an unordered one without retransmits (id 2), and sends a 32-byte message on each
every 10 ms. After 3 s the fault begins for SECONDS (default 30), then ends (the heal):
with DROP 1 (the default) all UDP is dropped with iptables (`-I INPUT -p udp -j DROP`, the
fault table's cut); with a DROP below 1, that share of UDP packets is dropped at random,
both ways (`-m statistic --mode random --probability DROP`, the fault table's loss rule).

By default every message is queued, so the fault leaves a backlog of up to 100 messages a
second per channel; TELEOP_CUT_FLOOR_BOUNDED=1 holds each channel's queue to the product's
bounds (64 KiB reliable, 4 KiB unreliable) instead. For webrtcbin, libnice is set up as the
product's engine sets it (UPnP and TCP off, keepalive-conncheck on;
..._KEEPALIVE_CONNCHECK=0 leaves it off).

TELEOP_CUT_FLOOR_LARGE=BYTES:SECONDS (webrtcbin) also sends a message of BYTES on each reliable channel
every SECONDS (as a robot sends its statistics frame, about 5 kB), which under loss stands
in the association's congestion window fragment by fragment.

TELEOP_CUT_FLOOR_STANDIN_SCTP=1 gives the aiortc pair the room stand-in's mends of aiortc's
SCTP (RoleSctpTransport in tests/room/standin/media.py), so the pair's SCTP is the one the
fault table's room relays through.

TELEOP_CUT_FLOOR_CONNECT_IN_CUT=1 (webrtcbin, a cut) negotiates the pair only once the cut has
begun, as a room peer that joins during a cut sets up its receive path, with libnice's
connectivity checks sent 7 times as the product's engine sends them (0, 0.5, 1.5, 3.5, 7.5,
15.5, 31.5 s): open_s is the time from the heal until every channel is open (null when
they did not open within 60 s), and each lane's first_s that of its first message.

TELEOP_CUT_FLOOR_TRACE=1 (webrtcbin or aiortc) also lists the DTLS records (the SCTP packets
inside them) on the wire. For a cut: when they were dropped during it
(dtls_records_dropped_at_s: seconds from the cut, count), the sender's retransmission
schedule. For loss: the records each side sent from 2 s before the heal until every lane is
back (dtls_records_sent_at_s, per side: seconds from the heal, count, in 50 ms steps),
dropped or not: a side that has data to send and sends nothing waits on its own
retransmission timer.

The program re-runs itself under `unshare -n` (a private network namespace with only the
loopback interface), so the rule touches nothing else. One JSON line on standard output:
for each direction and channel, first_s (from the heal to the first message delivered after
it), first_sent_s (when that message had been sent, from the heal: negative when it is one
held over the fault), new_s (from the heal to the first message sent after the heal being
delivered), or null when none came within 60 s; last_before_s (the last delivery before
the heal, from the heal: how long a lane had been stalled when the fault ended), during_cut
(deliveries during the fault) and received; and the load.
"""
from __future__ import annotations

import json
import math
import os
import socket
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


def fault_rule(drop):
    """The cut's rule (drop 1), or the one that drops that share of UDP packets at random."""
    if drop >= 1.0:
        return RULE
    return ["INPUT", "-p", "udp", "-m", "statistic", "--mode", "random", "--probability",
            "%.2f" % drop, "-j", "DROP"]
# TELEOP_CUT_FLOOR_KEEPALIVE_CONNCHECK=0 leaves libnice's default (off; the engine sets it on).
KEEPALIVE_CONNCHECK = os.environ.get("TELEOP_CUT_FLOOR_KEEPALIVE_CONNCHECK", "1") != "0"
# TELEOP_CUT_FLOOR_BOUNDED=1 holds each channel's queue to the product's bounds (64 KiB
# reliable, 4 KiB unreliable): a message that would pass them is not sent. Otherwise every
# message is queued, and the cut leaves a backlog of CUT_SECONDS * 100 messages per channel.
BOUNDED = os.environ.get("TELEOP_CUT_FLOOR_BOUNDED", "0") == "1"
LIMIT = {"reliable": 64 << 10, "unreliable": 4 << 10}
# TELEOP_CUT_FLOOR_LARGE=BYTES:SECONDS: a large reliable message every SECONDS.
LARGE = tuple(float(x) for x in os.environ["TELEOP_CUT_FLOOR_LARGE"].split(":")) \
    if os.environ.get("TELEOP_CUT_FLOOR_LARGE") else None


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


class Capture:
    """The DTLS application records (SCTP packets) each UDP port sends on the loopback
    interface, seen before the INPUT rules drop any: (time, source port), from a packet
    socket read on its own thread."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        self.sock.bind(("lo", 0))
        self.sock.settimeout(0.2)
        self.lock = threading.Lock()
        self.sent = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            try:
                frame, where = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            # Each packet passes the loopback interface twice; its outgoing copy is counted.
            if where[2] != socket.PACKET_OUTGOING or len(frame) < 14 + 20 + 8 + 1:
                continue
            ip = frame[14:]
            if ip[0] >> 4 != 4 or ip[9] != 17:
                continue
            udp = ip[(ip[0] & 15) * 4:]
            if len(udp) > 8 and udp[8] == 23:
                with self.lock:
                    self.sent.append((time.monotonic(), struct.unpack("!H", udp[:2])[0]))

    def sent_by(self, ports, since, until, heal_at):
        """Records sent from `ports` between `since` and `until`, per 50 ms step:
        [seconds from the heal, count]."""
        with self.lock:
            times = [t for t, port in self.sent if port in ports and since <= t <= until]
        steps = {}
        for t in times:
            key = round(math.floor((t - heal_at) / 0.05) * 0.05, 2)
            steps[key] = steps.get(key, 0) + 1
        return sorted([k, n] for k, n in steps.items())

    def close(self):
        self.stop.set()
        self.thread.join()
        self.sock.close()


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
        before = [g for g in got if g[0] < heal_at]
        first = after[0] if after else None
        return {"first_s": round(first[0] - heal_at, 3) if first else None,
                "first_sent_s": round(first[2] - heal_at, 3) if first else None,
                "new_s": round(new[0][0] - heal_at, 3) if new else None,
                "last_before_s": round(before[-1][0] - heal_at, 3) if before else None,
                "during_cut": len(during), "received": len(got)}


def payload(seq, size=PAYLOAD):
    return struct.pack("!Qd", seq, time.monotonic()) + bytes(size - 16)


def large_due(seq):
    """Whether message `seq` is also one of the large reliable ones."""
    return LARGE is not None and seq % max(1, int(round(LARGE[1] / PERIOD_S))) == 0


def iptables(op, drop):
    subprocess.run(["iptables", op] + fault_rule(drop), check=True)


def lanes():
    return {k: Lane(k) for k in ("a_to_b_reliable", "a_to_b_unreliable",
                                 "b_to_a_reliable", "b_to_a_unreliable")}


def done(got, heal_at):
    # Every lane has delivered a message sent after the heal.
    return all(any(g[2] >= heal_at for g in lane.got[-50:]) for lane in got.values())


def timeline(cut_s, drop, send, got, extra, ports=None):
    """The shared run: warm-up, the fault, the heal, until every lane is back or AFTER_S
    passed. `ports`: a callable giving each side's UDP ports ({"a": set, "b": set}), for
    the loss trace."""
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
    capture = Capture() if TRACE and drop < 1.0 else None
    iptables("-I", drop)
    cut = drop >= 1.0
    if TRACE and cut:
        subprocess.run(["iptables", "-I"] + DTLS_RULE, check=True)
    cut_at = time.monotonic()
    records = []
    if TRACE and cut:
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
    iptables("-D", drop)
    heal_at = time.monotonic()
    while time.monotonic() - heal_at < AFTER_S and not done(got, heal_at):
        time.sleep(0.05)
    back_at = time.monotonic()
    time.sleep(0.2)
    stop.set()
    thread.join()
    out = {"cut_s": cut_s, "drop": drop, "bounded": BOUNDED, "large": LARGE,
           "load": os.getloadavg()[0]}
    if TRACE and cut:
        out["dtls_records_dropped_at_s"] = records
    if capture is not None:
        capture.close()
        sides = ports() if ports else {}
        out["ports"] = {side: sorted(p) for side, p in sides.items()}
        out["dtls_records_sent_at_s"] = {
            side: capture.sent_by(p, heal_at - 2.0, back_at, heal_at) for side, p in sides.items()}
    out.update(extra() if callable(extra) else extra)
    out.update({k: lane.summary(cut_at, heal_at) for k, lane in got.items()})
    print(json.dumps(out), flush=True)


# ---------------------------------------------------------------------------
# A direct webrtcbin pair

def open_lanes(Gst, a, b):
    """Both lanes, negotiated, on each side of a webrtcbin pair, and what each direction
    of each lane receives."""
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
    return channels, got


def webrtcbin_pair(cut_s, drop):
    from webrtc_pair import GLib, Gst, GstWebRTC, NiceSetup, WebrtcbinPair

    # ICE as the product's engine sets it, with 127.0.0.1 as the one local address.
    pair = WebrtcbinPair(("a", "b"), nice=NiceSetup(KEEPALIVE_CONNCHECK))
    a, b = pair.a, pair.b
    # Each side's UDP ports, from its host candidates, for the loss trace.
    ports = {"a": set(), "b": set()}

    def note_port(side):
        def handler(element, mline, candidate):
            if " udp " in candidate.lower() and " typ host" in candidate:
                ports[side].add(int(candidate.split()[5]))
        return handler

    a.connect("on-ice-candidate", note_port("a"))
    b.connect("on-ice-candidate", note_port("b"))
    channels, got = open_lanes(Gst, a, b)

    pair.negotiate()
    deadline = time.monotonic() + 20
    while not all(ch.get_property("ready-state") == GstWebRTC.WebRTCDataChannelState.OPEN
                  for ch in channels.values()):
        if time.monotonic() > deadline:
            raise TimeoutError("the direct pair did not connect")
        time.sleep(0.02)

    def send(seq):
        for key, ch in channels.items():
            kind = key.split("_")[1]
            if within(kind, ch.get_property("buffered-amount")):
                ch.emit("send-data", GLib.Bytes.new(payload(seq)))
            if kind == "reliable" and large_due(seq):
                ch.emit("send-data", GLib.Bytes.new(payload(seq, int(LARGE[0]))))

    timeline(cut_s, drop, send, got, {"pair": "webrtcbin", "gstreamer": Gst.version_string(),
                                      "keepalive_conncheck": KEEPALIVE_CONNCHECK},
             ports=lambda: ports)
    # No teardown: the process ends at once after the measurement (pipelines kept alive).
    return pair


# ---------------------------------------------------------------------------
# A direct webrtcbin pair that connects during the cut

ICE_CHECK_TRANSMISSIONS = 7  # as the product's engine sets libnice


def webrtcbin_connect_in_cut(cut_s):
    from webrtc_pair import GLib, Gst, GstWebRTC, NiceSetup, WebrtcbinPair

    pair = WebrtcbinPair(("a", "b"), nice=NiceSetup(KEEPALIVE_CONNCHECK))
    for agent in pair.agents:
        agent.set_property("stun-max-retransmissions", ICE_CHECK_TRANSMISSIONS)
    a, b = pair.a, pair.b
    channels, got = open_lanes(Gst, a, b)
    iptables("-I", 1.0)
    cut_at = time.monotonic()
    pair.negotiate()

    def is_open():
        return all(ch.get_property("ready-state") == GstWebRTC.WebRTCDataChannelState.OPEN
                   for ch in channels.values())

    stop = threading.Event()

    def sender():
        seq = 0
        while not stop.is_set():
            if is_open():
                for ch in channels.values():
                    ch.emit("send-data", GLib.Bytes.new(payload(seq)))
                seq += 1
            time.sleep(PERIOD_S)

    thread = threading.Thread(target=sender, daemon=True)
    thread.start()
    time.sleep(max(0.0, cut_s - (time.monotonic() - cut_at)))
    opened_in_cut = is_open()
    iptables("-D", 1.0)
    heal_at = time.monotonic()
    open_s = None
    while time.monotonic() - heal_at < AFTER_S and not done(got, heal_at):
        if open_s is None and is_open():
            open_s = round(time.monotonic() - heal_at, 3)
        time.sleep(0.02)
    stop.set()
    thread.join()
    out = {"cut_s": cut_s, "connect_in_cut": True, "pair": "webrtcbin",
           "check_transmissions": ICE_CHECK_TRANSMISSIONS, "opened_in_cut": opened_in_cut,
           "open_s": open_s, "load": os.getloadavg()[0]}
    out.update({k: lane.summary(cut_at, heal_at) for k, lane in got.items()})
    print(json.dumps(out), flush=True)
    return pair


# ---------------------------------------------------------------------------
# A direct aiortc pair

def aiortc_pair(cut_s, drop):
    import asyncio

    import aioice.ice
    import aiortc
    from aiortc import RTCPeerConnection

    if os.environ.get("TELEOP_CUT_FLOOR_STANDIN_SCTP", "0") == "1":
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                        "tests", "room", "standin"))
        import aiortc.rtcpeerconnection
        from media import RoleSctpTransport

        class Mended(RoleSctpTransport):
            # The pair's own roles decide who opens the association, as aiortc does.
            is_server = aiortc.RTCSctpTransport.is_server

        aiortc.rtcpeerconnection.RTCSctpTransport = Mended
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

    def ports():
        # Each side's host candidates (its ICE sockets).
        return {side: {c.port for c in pc.sctp.transport.transport.iceGatherer.getLocalCandidates()}
                for side, pc in (("a", a), ("b", b))}

    timeline(cut_s, drop, send, got, lambda: {
        "pair": "aiortc", "aiortc": aiortc.__version__,
        "standin_sctp": os.environ.get("TELEOP_CUT_FLOOR_STANDIN_SCTP", "0") == "1",
        "connection_states": [a.connectionState, b.connectionState]}, ports=ports)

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
    drop = float(sys.argv[3]) if len(sys.argv) > 3 else 1.0
    if which not in ("webrtcbin", "aiortc") or not 0.0 < drop <= 1.0:
        print("usage: bench_cut_heal_floor.py webrtcbin|aiortc [SECONDS [DROP]]",
              file=sys.stderr)
        return 2
    if os.environ.get(INSIDE) != "1":
        env = dict(os.environ, **{INSIDE: "1"})
        script = os.path.abspath(__file__)
        return subprocess.call(["unshare", "-n", "sh", "-c",
                                'ip link set lo up && exec /usr/bin/python3 "$0" "$@"',
                                script, which, str(cut_s), str(drop)], env=env)
    if which == "webrtcbin" and os.environ.get("TELEOP_CUT_FLOOR_CONNECT_IN_CUT", "0") == "1":
        webrtcbin_connect_in_cut(cut_s)
    elif which == "webrtcbin":
        webrtcbin_pair(cut_s, drop)
    else:
        aiortc_pair(cut_s, drop)
    os._exit(0)  # the engines' threads are not waited for


if __name__ == "__main__":
    sys.exit(main())
