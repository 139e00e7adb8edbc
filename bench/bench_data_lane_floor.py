#!/usr/bin/python3
"""The floors of a data-lane round trip, for BM_DataLaneRoundTrip/room to be read against.

    /usr/bin/python3 bench/bench_data_lane_floor.py aiortc [SECONDS]
    /usr/bin/python3 bench/bench_data_lane_floor.py webrtcbin [SECONDS]
    /usr/bin/python3 bench/bench_data_lane_floor.py webrtcbin-room [SECONDS] [--hops]
    unshare -n sh -c 'ip link set lo up && exec /usr/bin/python3 bench/bench_data_lane_floor.py \
        webrtcbin-room-share [SECONDS] [--hz 30] [--bytes 200] [--parts 7] [--copies 1] \\
        [--loss 0.3] [--reliable-hz 0.5] [--reliable-bytes 1500]'

aiortc: two aiortc clients through the room stand-in (tests/room/standin, --media, the one
the room benchmarks use), each with a send transport carrying an unreliable data producer
(unordered, no retransmits, as the product's unreliable lane) and a receive transport
consuming the other's. webrtcbin: a direct pair of GStreamer webrtcbin endpoints in this
process, no room, one negotiated unordered channel without retransmits, candidates on
127.0.0.1. webrtcbin-room: the product's exact path with none of its code, two clients of
four webrtcbin endpoints through the same stand-in as aiortc's (each client a send endpoint
carrying the unreliable data producer and a receive endpoint consuming the other's),
speaking the stand-in's signalling through its own test helpers (harness.py,
webrtcbin_peer.py). None of them runs any of the project's code.

With --hops (webrtcbin-room only) every pad of the engine's elements inside the four
endpoints is probed, and the JSON line adds "hops": for each point of a round trip in path
order (the send call, each element's pads, the channel's message signal), the median time
since the send call in ms and the thread it ran on (threads numbered in order of first
appearance: a new number is a hand-off). The probes run Python on the engine's threads and
slow them: the hop layout and the hand-offs are what they show, not the floor's figures
(a payload goes every 50 ms instead, so that the probes' own work never piles up).

webrtcbin-room-share: the same path one way, shaped as the robot's send association in a
room fault row: the pinger sends a state-sized payload (--bytes, default 200) at --hz
(default 30) and, once a second, a report of --parts payloads of 1,000 bytes (default 7,
0 for none), one part after each state payload as the follower sends them, a newer report
replacing the parts not yet sent; the echo side only counts. With --copies N (default 1)
each part goes N times, all parts once and then all again: what sending copies on a lossy
path would give at the floor (the follower sends each part once: under 30 % loss its lane's
window is closed so often that copies took the state frames' places). With --reliable-hz HZ (default 0: none) the pinger also sends a
message of --reliable-bytes (default 1,500) that often on a reliable, ordered lane beside
it, as the robot announces itself. With --loss P every UDP packet
this network namespace receives is dropped with probability P (iptables, as the fault rows
do: run it inside `unshare -n`, loopback up) from the counted window's start to its end.
Its JSON line: state_sent, state_received, state_share, parts_sent (copies counted),
parts_received (each part once, however many of its copies came),
reliable_sent and reliable_received (the whole run's), reports, reports_whole (every part
of the report arrived), the state payloads' delay from the send call to their arrival (p50,
p99, max of those that came), load. The product's figure to read it against is the fault
row's share of state frames the recorder received.

In the round trips, the pinger sends a 64-byte payload every 5 ms, the echo side sends each back as it
arrives, and the round trip is timed at the pinger. After a second of warm-up, SECONDS
(default 10) are counted. A payload of the window whose echo never came counts in the
percentiles as the time it had waited when the window's last echoes were awaited (at least
that long: a loss is the longest wait, not a gap). One JSON line on standard output: p50_ms,
p99_ms, max_ms, sent, echoed, lost, cpu_ms_per_rt (this process's CPU time, every thread, per echoed round trip; for
aiortc the stand-in's CPU is counted apart as standin_cpu_ms_per_rt) and load.
"""
from __future__ import annotations

import asyncio
import json
import os
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(os.path.dirname(HERE), "tests", "room", "standin")
PERIOD_S = 0.005
PAYLOAD = 64


def percentile(sorted_values, q):
    if not sorted_values:
        return 0.0
    k = max(0, min(len(sorted_values) - 1, int(-(-q * len(sorted_values) // 1)) - 1))
    return sorted_values[k]


def cpu_s(pid="self"):
    with open("/proc/%s/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Timing:
    """Send times by sequence number, round trips of the counted window."""

    def __init__(self):
        self.sent = {}
        self.samples = []
        self.counting_from = None
        self.counting_to = None

    def payload(self, seq):
        self.sent[seq] = time.perf_counter()
        return struct.pack("!Q", seq) + bytes(PAYLOAD - 8)

    def echoed(self, data):
        now = time.perf_counter()
        seq = struct.unpack("!Q", bytes(data[:8]))[0]
        t = self.sent.pop(seq, None)
        if t is None or self.counting_from is None or seq < self.counting_from:
            return
        if self.counting_to is not None and seq >= self.counting_to:
            return
        self.samples.append((now - t) * 1000.0)


def report(timing, sent, cpu, extra=None):
    now = time.perf_counter()
    echoed = len(timing.samples)
    # The window's payloads still unanswered: each counts as long as it has waited.
    waited = [(now - t) * 1000.0 for seq, t in list(timing.sent.items())
              if timing.counting_from is not None and seq >= timing.counting_from
              and (timing.counting_to is None or seq < timing.counting_to)]
    s = sorted(timing.samples + waited)
    out = {"p50_ms": percentile(s, 0.5), "p99_ms": percentile(s, 0.99),
           "max_ms": percentile(s, 1.0), "sent": sent, "echoed": echoed, "lost": len(waited),
           "cpu_ms_per_rt": 1000.0 * cpu / max(echoed, 1), "load": os.getloadavg()[0]}
    out.update(extra or {})
    print(json.dumps(out), flush=True)


# ---------------------------------------------------------------------------
# aiortc through the stand-in

async def aiortc_pair(seconds):
    sys.path.insert(0, STANDIN)
    from harness import Client, StandIn  # noqa: E402
    from test_media import PeerTransport, channel  # noqa: E402

    standin = StandIn("--media")
    try:
        async def peer(name):
            client = await Client.connect(standin, name)
            send_params = await client.request("createWebRtcTransport",
                                               {"producing": True, "consuming": False})
            send = PeerTransport(send_params, "auto")
            await send.start()
            await client.request("connectWebRtcTransport", {
                "transportId": send_params["id"], "dtlsParameters": send.dtls_parameters()})
            recv_params = await client.request("createWebRtcTransport",
                                               {"producing": False, "consuming": True})
            recv = PeerTransport(recv_params, "client")
            await recv.start()
            await client.request("join", {"displayName": name})
            lane = channel(send.sctp, "unreliable_data_producer", 1, False, 0)
            await client.request("produceData", {
                "transportId": send_params["id"], "label": lane.label, "protocol": "",
                "appData": {}, "sctpStreamParameters": {"maxRetransmits": 0, "ordered": False,
                                                        "streamId": 1}})
            return client, send, recv, recv_params, lane

        a_client, a_send, a_recv, a_recv_params, a_lane = await peer("pinger")
        b_client, b_send, b_recv, b_recv_params, b_lane = await peer("echo")
        timing = Timing()
        for client, recv, params, on_message in (
                (a_client, a_recv, a_recv_params, timing.echoed),
                (b_client, b_recv, b_recv_params, lambda m: b_lane.send(m))):
            offer = (await client.server_request("newDataConsumer"))["data"]
            ch = channel(recv.sctp, offer["label"], offer["sctpStreamParameters"]["streamId"],
                         False, 0)
            ch.on("message", on_message)
            await client.request("connectWebRtcTransport", {
                "transportId": params["id"], "dtlsParameters": recv.dtls_parameters()})
        loop = asyncio.get_running_loop()
        deadline = loop.time() + 20
        while not (a_lane.readyState == "open" and b_lane.readyState == "open"
                   and a_recv.sctp.state == "connected" and b_recv.sctp.state == "connected"):
            if loop.time() > deadline:
                raise TimeoutError("the lanes did not open")
            await asyncio.sleep(0.02)

        seq = 0
        next_t = loop.time()
        warm_end = loop.time() + 1.0
        cpu0 = standin_cpu0 = None
        end = None
        while True:
            now = loop.time()
            if cpu0 is None and now >= warm_end:
                cpu0, standin_cpu0 = cpu_s(), cpu_s(standin.proc.pid)
                timing.counting_from = seq
                end = now + seconds
            if end is not None and now >= end:
                break
            a_lane.send(timing.payload(seq))
            seq += 1
            next_t += PERIOD_S
            await asyncio.sleep(max(0.0, next_t - loop.time()))
        timing.counting_to = seq
        cpu = cpu_s() - cpu0
        standin_cpu = cpu_s(standin.proc.pid) - standin_cpu0
        await asyncio.sleep(0.2)
        report(timing, seq - timing.counting_from, cpu,
               {"pair": "aiortc", "standin_cpu_ms_per_rt":
                1000.0 * standin_cpu / max(len(timing.samples), 1)})
        for t in (a_send, a_recv, b_send, b_recv):
            await t.close()
        await Client.abort_all()
    finally:
        standin.stop()


# ---------------------------------------------------------------------------
# A direct webrtcbin pair

def webrtcbin_pair(seconds):
    from webrtc_pair import GLib, Gst, WebrtcbinPair

    pair = WebrtcbinPair(("pinger", "echo"))
    a, b = pair.a, pair.b
    opts = Gst.Structure.new_from_string("opts,ordered=false,max-retransmits=0,"
                                         "negotiated=true,id=1")
    ch_a = a.emit("create-data-channel", "lane", opts)
    ch_b = b.emit("create-data-channel", "lane", opts)
    timing = Timing()
    opened = threading.Event()

    def echo(channel, data):
        ch_b.emit("send-data", data)

    ch_b.connect("on-message-data", echo)
    ch_a.connect("on-message-data", lambda channel, data: timing.echoed(data.get_data()))
    ch_a.connect("on-open", lambda channel: opened.set())

    pair.negotiate()
    if not opened.wait(20):
        raise TimeoutError("the direct pair did not connect")
    time.sleep(0.2)
    seq = 0
    next_t = time.monotonic()
    warm_end = next_t + 1.0
    cpu0 = None
    end = None
    while True:
        now = time.monotonic()
        if cpu0 is None and now >= warm_end:
            cpu0 = cpu_s()
            timing.counting_from = seq
            end = now + seconds
        if end is not None and now >= end:
            break
        ch_a.emit("send-data", GLib.Bytes.new(timing.payload(seq)))
        seq += 1
        next_t += PERIOD_S
        time.sleep(max(0.0, next_t - time.monotonic()))
    timing.counting_to = seq
    cpu = cpu_s() - cpu0
    time.sleep(0.2)
    report(timing, seq - timing.counting_from, cpu, {"pair": "webrtcbin"})
    pair.close()

# ---------------------------------------------------------------------------
# webrtcbin endpoints through the stand-in

# Chunks of one 64-byte message (SCTP common header 12 + DATA chunk header 16 + payload)
# and more: SACKs, heartbeats and their answers are smaller, so a packet at least this
# long is a message (before DTLS and after it: DTLS only adds to the length).
MESSAGE_PACKET = 12 + 16 + PAYLOAD


class HopProbe:
    """Every buffer through the pads of one endpoint's engine elements: (time, thread, point,
    length). Points are named "<endpoint>.<element>.<pad>"."""

    PROBED = ("appsrc", "sctpenc", "sctpdec", "dtlsenc", "dtlsdec", "srtpenc", "srtpdec",
              "nicesink", "nicesrc", "funnel", "queue", "appsink")

    def __init__(self, name, webrtc):
        self.name = name
        self.events = []
        self.webrtc = webrtc
        self.probed = set()
        webrtc.connect("deep-element-added", self._added)
        self._walk(webrtc)

    def _walk(self, bin_):
        from gi.repository import Gst  # noqa: E402
        it = bin_.iterate_recurse()
        while True:
            ok, element = it.next()
            if ok != Gst.IteratorResult.OK:
                break
            self._probe_element(element)

    def _added(self, _bin, _sub, element):
        self._probe_element(element)

    def _probe_element(self, element):
        factory = element.get_factory()
        kind = factory.get_name() if factory else ""
        if kind not in self.PROBED:
            return
        element.connect("pad-added", lambda e, pad: self._probe_pad(e, kind, pad))
        for pad in element.pads:
            self._probe_pad(element, kind, pad)

    def _probe_pad(self, element, kind, pad):
        from gi.repository import Gst  # noqa: E402
        point = "%s.%s.%s" % (self.name, kind, pad.get_name())
        if point in self.probed:
            return
        self.probed.add(point)
        events = self.events

        def probe(_pad, info):
            now = time.perf_counter()
            size = 0
            if info.type & Gst.PadProbeType.BUFFER_LIST:
                lst = info.get_buffer_list()
                size = max(lst.get(i).get_size() for i in range(lst.length())) if lst else 0
            else:
                buf = info.get_buffer()
                size = buf.get_size() if buf else 0
            events.append((now, threading.get_native_id(), point, size))
            return Gst.PadProbeReturn.OK

        pad.add_probe(Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST, probe)


def hop_table(sent_times, marks, probes):
    """For each point: the median time from the send call to the first message-sized buffer
    there, and the thread that ran it; in path order (by that median)."""
    by_point = {}
    for probe in probes:
        for t, tid, point, size in probe.events:
            message_level = any(k in point for k in (".appsrc.", ".appsink.", ".sctpenc.sink",
                                                     ".sctpdec.src"))
            if size >= MESSAGE_PACKET or (message_level and size >= PAYLOAD):
                by_point.setdefault(point, []).append((t, tid))
    for point, items in marks.items():
        by_point.setdefault(point, []).extend(items)
    starts = sorted(sent_times)
    rows = {}
    for point, items in by_point.items():
        items.sort()
        deltas, tids = [], {}
        j = 0
        for k, t0 in enumerate(starts):
            t_next = starts[k + 1] if k + 1 < len(starts) else t0 + 1.0
            while j < len(items) and items[j][0] < t0:
                j += 1
            if j < len(items) and items[j][0] < t_next:
                deltas.append((items[j][0] - t0) * 1000.0)
                tids[items[j][1]] = tids.get(items[j][1], 0) + 1
        if len(deltas) >= len(starts) // 2:
            deltas.sort()
            rows[point] = (deltas[len(deltas) // 2], max(tids, key=tids.get))
    order = sorted(rows.items(), key=lambda kv: kv[1][0])
    numbers = {}
    out = []
    for point, (ms, tid) in order:
        numbers.setdefault(tid, len(numbers) + 1)
        out.append({"point": point, "ms": round(ms, 4), "thread": numbers[tid]})
    return out


async def room_lanes(standin, endpoints, on_pinger_message, on_echo_message, reliable=None):
    """Two clients through the stand-in, each with a send endpoint carrying the unreliable
    data producer and a receive endpoint consuming the other's; returns the pinger's and
    the echo side's sending lanes once every lane is open. With `reliable` (a dict), the
    pinger's send endpoint carries the reliable data producer too (ordered, stream 0, as
    the product's reliable lane), the echo side consumes it, and reliable["lane"] is the
    pinger's channel for it."""
    sys.path.insert(0, STANDIN)
    from harness import Client  # noqa: E402
    import webrtcbin_peer as wp  # noqa: E402
    from webrtc_pair import as_product  # noqa: E402
    from gi.repository import Gst, GstWebRTC  # noqa: E402

    sdp = GstWebRTC.WebRTCSDPType
    loop = asyncio.get_running_loop()

    def blocking(fn, *args):
        return loop.run_in_executor(None, fn, *args)

    def lane(peer, label, stream_id, ordered=False):
        spec = ("application/data-channel, negotiated=(boolean)true, id=(int)%d, "
                % stream_id) + ("ordered=(boolean)true" if ordered else
                               "ordered=(boolean)false, max-retransmits=(int)0")
        return peer.webrtc.emit("create-data-channel", label, Gst.Structure.from_string(spec)[0])

    async def peer(name):
        client = await Client.connect(standin, name)
        send_params = await client.request("createWebRtcTransport",
                                           {"producing": True, "consuming": False})
        recv_params = await client.request("createWebRtcTransport",
                                           {"producing": False, "consuming": True})
        await client.request("join", {"displayName": name})
        sender = as_product(wp.WebrtcbinPeer())
        endpoints.append((name + "-send", sender))
        if reliable is not None and name == "pinger":
            reliable["lane"] = lane(sender, "reliable_data_producer", 0, ordered=True)
        channel = lane(sender, "unreliable_data_producer", 1)
        offer = await blocking(sender.create_offer)
        await blocking(sender.set_remote, sdp.ANSWER, wp.send_answer(offer, send_params))
        await client.request("connectWebRtcTransport", {
            "transportId": send_params["id"], "dtlsParameters": wp.dtls_parameters(offer)})
        if reliable is not None and name == "pinger":
            await client.request("produceData", {
                "transportId": send_params["id"], "label": "reliable_data_producer",
                "protocol": "", "appData": {},
                "sctpStreamParameters": {"ordered": True, "streamId": 0}})
        await client.request("produceData", {
            "transportId": send_params["id"], "label": "unreliable_data_producer",
            "protocol": "", "appData": {},
            "sctpStreamParameters": {"maxRetransmits": 0, "ordered": False, "streamId": 1}})
        return client, recv_params, channel

    a_client, a_recv_params, a_lane = await peer("pinger")
    b_client, b_recv_params, b_lane = await peer("echo")
    receivers = []
    for name, client, params, on_message in (("pinger", a_client, a_recv_params,
                                              on_pinger_message),
                                             ("echo", b_client, b_recv_params, on_echo_message)):
        offers = [(await client.server_request("newDataConsumer"))["data"]]
        if reliable is not None and name == "echo":
            offers.append((await client.server_request("newDataConsumer"))["data"])
        receiver = as_product(wp.WebrtcbinPeer())
        endpoints.append((name + "-recv", receiver))
        for offer in offers:
            params_ = offer["sctpStreamParameters"]
            ch = lane(receiver, offer["label"], params_["streamId"],
                      ordered=params_.get("ordered", False) and "maxRetransmits" not in params_)
            ch.connect("on-message-data", on_message)
            receivers.append(ch)
        await blocking(receiver.set_remote, sdp.OFFER, wp.recv_offer(params, [], data=True))
        answer = await blocking(receiver.create_answer)
        await client.request("connectWebRtcTransport", {
            "transportId": params["id"], "dtlsParameters": wp.dtls_parameters(answer)})
    opened = GstWebRTC.WebRTCDataChannelState.OPEN
    deadline = loop.time() + 20
    mine = [reliable["lane"]] if reliable is not None else []
    while not all(c.props.ready_state == opened for c in [a_lane, b_lane] + receivers + mine):
        if loop.time() > deadline:
            raise TimeoutError("the lanes did not open")
        await asyncio.sleep(0.02)
    return a_lane, b_lane


async def webrtcbin_room(seconds, hops):
    sys.path.insert(0, STANDIN)
    from harness import Client, StandIn  # noqa: E402
    from gi.repository import GLib  # noqa: E402

    loop = asyncio.get_running_loop()

    def blocking(fn, *args):
        return loop.run_in_executor(None, fn, *args)

    standin = StandIn("--media")
    endpoints = []
    try:
        timing = Timing()
        marks = {"pinger-recv.signal": [], "echo-recv.signal": []}
        lanes = {}

        def on_echoed(_channel, data):
            if hops:
                marks["pinger-recv.signal"].append((time.perf_counter(),
                                                    threading.get_native_id()))
            timing.echoed(data.get_data())

        def on_ping(_channel, data):
            if hops:
                marks["echo-recv.signal"].append((time.perf_counter(),
                                                  threading.get_native_id()))
            lanes["echo"].emit("send-data", data)

        a_lane, lanes["echo"] = await room_lanes(standin, endpoints, on_echoed, on_ping)
        probes = [HopProbe(name, p.webrtc) for name, p in endpoints] if hops else []

        # The pinger sends from a thread of its own, as the product's benchmark does.
        sent_times = []
        window = {}

        period = 0.05 if hops else PERIOD_S

        def source():
            seq = 0
            next_t = time.monotonic()
            warm_end = next_t + 1.0
            end = None
            while True:
                now = time.monotonic()
                if "cpu0" not in window and now >= warm_end:
                    window["cpu0"] = cpu_s()
                    window["standin_cpu0"] = cpu_s(standin.proc.pid)
                    timing.counting_from = seq
                    end = now + seconds
                if end is not None and now >= end:
                    break
                payload = timing.payload(seq)
                if hops and end is not None:
                    sent_times.append(time.perf_counter())
                a_lane.emit("send-data", GLib.Bytes.new(payload))
                seq += 1
                next_t += period
                time.sleep(max(0.0, next_t - time.monotonic()))
            timing.counting_to = seq
            window["cpu"] = cpu_s() - window["cpu0"]
            window["standin_cpu"] = cpu_s(standin.proc.pid) - window["standin_cpu0"]
            window["sent"] = seq - timing.counting_from

        await blocking(source)
        await asyncio.sleep(0.2)
        extra = {"pair": "webrtcbin-room", "standin_cpu_ms_per_rt":
                 1000.0 * window["standin_cpu"] / max(len(timing.samples), 1)}
        if hops:
            marks["pinger-send.call"] = [(t, threading.get_native_id()) for t in sent_times]
            extra["hops"] = hop_table(sent_times, marks, probes)
        report(timing, window["sent"], window["cpu"], extra)
        for _, p in endpoints:
            p.stop()
        await Client.abort_all()
    finally:
        standin.stop()


def udp_loss(probability, on):
    """Drops every UDP packet this network namespace receives with the probability (the
    fault rows' rule), or takes the rule away."""
    import subprocess
    rule = ["INPUT", "-p", "udp", "-m", "statistic", "--mode", "random",
            "--probability", "%.2f" % probability, "-j", "DROP"]
    subprocess.run(["iptables", "-I" if on else "-D"] + rule, check=True)


async def webrtcbin_room_share(seconds, hz, state_bytes, parts, copies, loss, reliable_hz,
                               reliable_bytes):
    sys.path.insert(0, STANDIN)
    from harness import Client, StandIn  # noqa: E402
    from gi.repository import GLib  # noqa: E402

    loop = asyncio.get_running_loop()
    standin = StandIn("--media")
    endpoints = []
    lock = threading.Lock()
    got = {"S": set(), "P": set()}
    sent_at, delays, delays_seen = {}, [], set()
    window = {}
    try:
        def on_message(_channel, data):
            b = bytes(data.get_data())
            kind, seq = chr(b[0]), struct.unpack("!Q", b[1:9])[0]
            now = time.monotonic()
            with lock:
                got.setdefault(kind, set()).add(seq)
                if kind == "S" and seq in sent_at and seq not in delays_seen:
                    delays_seen.add(seq)
                    delays.append((seq, (now - sent_at[seq]) * 1000.0))

        reliable = {} if reliable_hz > 0 else None
        a_lane, _ = await room_lanes(standin, endpoints, lambda *_: None, on_message, reliable)

        def payload(kind, seq, size):
            return GLib.Bytes.new(kind.encode() + struct.pack("!Q", seq) + bytes(size - 9))

        def source():
            # Parts are numbered report * 1000 + part, so a report's parts are known apart.
            state_seq, report, pending, announce, parts_sent = 0, 0, [], 0, 0
            next_announce = time.monotonic()
            next_t = time.monotonic()
            warm_end = next_t + 1.0
            next_report = warm_end
            end = None
            while True:
                now = time.monotonic()
                if end is None and now >= warm_end:
                    if loss:
                        udp_loss(loss, True)
                    window["state_from"], window["report_from"] = state_seq, report
                    end = now + seconds
                if end is not None and now >= end:
                    break
                if parts and now >= next_report:
                    pending = [report * 1000 + i for _ in range(copies) for i in range(parts)]
                    report += 1
                    next_report += 1.0
                with lock:
                    sent_at[state_seq] = time.monotonic()
                a_lane.emit("send-data", payload("S", state_seq, state_bytes))
                state_seq += 1
                if reliable is not None and now >= next_announce:
                    reliable["lane"].emit("send-data", payload("R", announce, reliable_bytes))
                    announce += 1
                    next_announce += 1.0 / reliable_hz
                if pending:
                    a_lane.emit("send-data", payload("P", pending.pop(0), 1000))
                    if end is not None:
                        parts_sent += 1
                next_t += 1.0 / hz
                time.sleep(max(0.0, next_t - time.monotonic()))
            if loss:
                udp_loss(loss, False)
            window["state_to"], window["report_to"] = state_seq, report
            window["announces"] = announce
            window["parts_sent"] = parts_sent

        await loop.run_in_executor(None, source)
        # What is still on its way after the loss ends arrives or is lost within this.
        await asyncio.sleep(3.0)
        with lock:
            states = {q for q in got["S"] if window["state_from"] <= q < window["state_to"]}
            part_seqs = {q for q in got["P"]
                         if window["report_from"] <= q // 1000 < window["report_to"]}
        reports = window["report_to"] - window["report_from"]
        whole = sum(1 for r in range(window["report_from"], window["report_to"])
                    if all(r * 1000 + i in part_seqs for i in range(parts))) if parts else 0
        sent = window["state_to"] - window["state_from"]
        # The delay of each state payload that came, from its send call to its arrival.
        d = sorted(ms for q, ms in delays if window["state_from"] <= q < window["state_to"])
        print(json.dumps({"pair": "webrtcbin-room-share", "loss": loss, "hz": hz,
                          "state_bytes": state_bytes, "reliable_hz": reliable_hz,
                          "reliable_bytes": reliable_bytes, "state_sent": sent,
                          "state_received": len(states),
                          "state_share": round(len(states) / max(sent, 1), 4),
                          "copies": copies, "parts_sent": window.get("parts_sent", 0),
                          "parts_received": len(part_seqs),
                          "reliable_sent": window.get("announces", 0),
                          "reliable_received": len(got.get("R", ())),
                          "reports": reports, "reports_whole": whole,
                          "state_delay_p50_ms": round(percentile(d, 0.5), 1),
                          "state_delay_p99_ms": round(percentile(d, 0.99), 1),
                          "state_delay_max_ms": round(percentile(d, 1.0), 1),
                          "load": os.getloadavg()[0]}), flush=True)
        for _, p in endpoints:
            p.stop()
        await Client.abort_all()
    finally:
        standin.stop()


def option(name, default, kind=float):
    args = sys.argv[3:]
    return kind(args[args.index(name) + 1]) if name in args else default


def main():
    which = sys.argv[1] if len(sys.argv) > 1 else "aiortc"
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    if which == "aiortc":
        asyncio.run(aiortc_pair(seconds))
    elif which == "webrtcbin":
        webrtcbin_pair(seconds)
    elif which == "webrtcbin-room":
        asyncio.run(webrtcbin_room(seconds, "--hops" in sys.argv[3:]))
    elif which == "webrtcbin-room-share":
        asyncio.run(webrtcbin_room_share(seconds, option("--hz", 30.0), option("--bytes", 200, int),
                                         option("--parts", 7, int), option("--copies", 1, int),
                                         option("--loss", 0.0),
                                         option("--reliable-hz", 0.0),
                                         option("--reliable-bytes", 1500, int)))
    else:
        print("usage: bench_data_lane_floor.py aiortc|webrtcbin|webrtcbin-room|webrtcbin-room-share "
              "[SECONDS] [--hops] [--hz HZ] [--bytes N] [--parts N] [--copies N] [--loss P] "
              "[--reliable-hz HZ] "
              "[--reliable-bytes N]", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
