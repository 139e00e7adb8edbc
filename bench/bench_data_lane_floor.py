#!/usr/bin/python3
"""The floors of a data-lane round trip, for BM_DataLaneRoundTrip/room to be read against.

    /usr/bin/python3 bench/bench_data_lane_floor.py aiortc [SECONDS]
    /usr/bin/python3 bench/bench_data_lane_floor.py webrtcbin [SECONDS]

aiortc: two aiortc clients through the room stand-in (tests/room/standin, --media, the one
the room benchmarks use), each with a send transport carrying an unreliable data producer
(unordered, no retransmits, as the product's unreliable lane) and a receive transport
consuming the other's. webrtcbin: a direct pair of GStreamer webrtcbin endpoints in this
process, no room, one negotiated unordered channel without retransmits, candidates on
127.0.0.1. Neither runs any of the project's code.

In both, the pinger sends a 64-byte payload every 5 ms, the echo side sends each back as it
arrives, and the round trip is timed at the pinger. After a second of warm-up, SECONDS
(default 10) are counted. One JSON line on standard output: p50_ms, p99_ms, max_ms, sent,
echoed, cpu_ms_per_rt (this process's CPU time, every thread, per echoed round trip; for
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
    s = sorted(timing.samples)
    out = {"p50_ms": percentile(s, 0.5), "p99_ms": percentile(s, 0.99),
           "max_ms": percentile(s, 1.0), "sent": sent, "echoed": len(s),
           "cpu_ms_per_rt": 1000.0 * cpu / max(len(s), 1), "load": os.getloadavg()[0]}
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


def main():
    which = sys.argv[1] if len(sys.argv) > 1 else "aiortc"
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    if which == "aiortc":
        asyncio.run(aiortc_pair(seconds))
    elif which == "webrtcbin":
        webrtcbin_pair(seconds)
    else:
        print("usage: bench_data_lane_floor.py aiortc|webrtcbin [SECONDS]", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
