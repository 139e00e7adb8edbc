#!/usr/bin/python3
"""The memory floor of a room soak (bench_room_soak beside it): the same engine traffic
through the same stand-in with none of the project's runtime, each role a process of its own
whose resident set is sampled as the soak samples its roles'.

    /usr/bin/python3 bench/bench_room_soak_floor.py [MINUTES] [--hz HZ] [--warm-up SECONDS]
                                                    [--interval SECONDS] [--recorder]

The roles are GStreamer webrtcbin endpoints speaking the stand-in's signalling through its
own test helpers (tests/room/standin: harness.py, webrtcbin_peer.py), as
bench_data_lane_floor.py's webrtcbin-room floor does:
  robot: a send endpoint with two VP8 cameras (320x240 at 15 fps, videotestsrc), a
    reliable and an unreliable data lane; ~200-byte state frames at 30 Hz on the unreliable
    lane and one at 1 Hz on the reliable one; a receive endpoint consuming the operator's
    commands.
  operator: a send endpoint with an unreliable lane carrying a ~120-byte command at HZ
    (default 1000) from a thread of its own; a receive endpoint consuming the robot's video
    and lanes.
  recorder (--recorder): a receive endpoint consuming everything the other two send.
Received messages and frames are counted and dropped. Each role prints the allocator's view
every 5 s ("HEAP <in use> <held> <free> <mmapped> MB", glibc's mallinfo2) and its counts at
the end. After the warm-up (default 60 s) the resident set (and its anonymous and file
parts) of every role is sampled every interval (default 20 s) for MINUTES (default 10); the
growth from the first sample to the last and the slopes are printed in the soak's words.
It runs in a private network namespace (unshare -n, loopback only), re-running itself there.
"""
from __future__ import annotations

import asyncio
import ctypes
import json
import os
import ssl
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(os.path.dirname(HERE), "tests", "room", "standin")
COMMAND_BYTES = 120
STATE_BYTES = 200
STATE_HZ = 30


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def heap_reporter():
    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = MallInfo2

    def run():
        while True:
            m = libc.mallinfo2()
            print("HEAP %.3f %.3f %.3f %.3f MB" % ((m.uordblks + m.hblkhd) / 1e6,
                                                   (m.arena + m.hblkhd) / 1e6, m.fordblks / 1e6,
                                                   m.hblkhd / 1e6), flush=True)
            time.sleep(5)
    threading.Thread(target=run, daemon=True).start()


# ---------------------------------------------------------------------------------------
# One role (a child process)

class AttachedStandIn:
    """What harness.Client needs of a stand-in that another process started."""

    def __init__(self, ws_port, ca):
        self.ws_port = ws_port
        self.context = ssl.create_default_context(cafile=ca)

    def ws_url(self, peer, room="room1", secret="standin-token", mode="SEND_AND_RECV",
               peer_type="normal"):
        return "wss://127.0.0.1:%d/?roomId=%s&peerId=%s&secret=%s&mode=%s&peerType=%s" % (
            self.ws_port, room, peer, secret, mode, peer_type)


async def role_main(role, ws_port, ca, hz):
    sys.path.insert(0, STANDIN)
    from harness import Client  # noqa: E402
    import webrtcbin_peer as wp  # noqa: E402
    from webrtc_pair import as_product  # noqa: E402
    from gi.repository import GLib, Gst, GstWebRTC  # noqa: E402

    sdp = GstWebRTC.WebRTCSDPType
    loop = asyncio.get_running_loop()
    counts = {"messages": 0, "video_buffers": 0, "sent": 0}
    count_lock = threading.Lock()

    def count(key, n=1):
        with count_lock:
            counts[key] += n

    def blocking(fn, *args):
        return loop.run_in_executor(None, fn, *args)

    class Endpoint(wp.WebrtcbinPeer):
        """A webrtcbin with `cameras` VP8 test sources; what it receives is counted only."""

        def __init__(self, cameras=0):
            wp.start_main_loop()
            desc = "webrtcbin name=w bundle-policy=max-bundle"
            for _ in range(cameras):
                desc += (" videotestsrc is-live=true pattern=ball ! "
                         "video/x-raw,width=320,height=240,framerate=15/1 ! "
                         "vp8enc deadline=1 keyframe-max-dist=2000 target-bitrate=500000 ! "
                         "rtpvp8pay pt=96 mtu=1200 ! application/x-rtp,media=video,"
                         "encoding-name=VP8,payload=96,clock-rate=90000 ! w.")
            if cameras:
                self.pipe = Gst.parse_launch(desc)
                self.webrtc = self.pipe.get_by_name("w")
            else:
                self.pipe = Gst.Pipeline.new()
                self.webrtc = Gst.ElementFactory.make("webrtcbin", "w")
                self.webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
                self.pipe.add(self.webrtc)
            self.ice = self.webrtc.get_property("ice-agent")
            self.ice.emit("add-local-ip-address", "127.0.0.1")
            self.received_buffers = 0
            self.messages = []
            self.webrtc.connect("pad-added", self._on_pad)
            self.pipe.set_state(Gst.State.PLAYING)
            as_product(self)

        def _on_buffer(self, *unused):
            count("video_buffers")

        def lane(self, label, stream_id, ordered, retransmits=None):
            options = ("application/data-channel, negotiated=(boolean)true, id=(int)%d, "
                       "ordered=(boolean)%s" % (stream_id, "true" if ordered else "false"))
            if retransmits is not None:
                options += ", max-retransmits=(int)%d" % retransmits
            ch = self.webrtc.emit("create-data-channel", label,
                                  Gst.Structure.from_string(options)[0])
            ch.connect("on-message-data", lambda *_: count("messages"))
            ch.connect("on-message-string", lambda *_: count("messages"))
            return ch

    def video_rtp_parameters(offer):
        out = []
        for sec in wp.sections(offer):
            if not sec[0].startswith("m=video"):
                continue
            extensions = []
            for x in sec:
                if x.startswith("a=extmap:"):
                    ext_id, uri = x[len("a=extmap:"):].split()[:2]
                    extensions.append({"id": int(ext_id.split("/")[0]), "uri": uri})
            out.append({
                "mid": next(x[6:] for x in sec if x.startswith("a=mid:")),
                "codecs": [{"mimeType": "video/VP8", "payloadType": int(sec[0].split()[3]),
                            "clockRate": 90000,
                            "rtcpFeedback": [{"type": "nack", "parameter": "pli"}]}],
                "headerExtensions": extensions,
                "encodings": [{"ssrc": next(int(x[7:].split()[0]) for x in sec
                                            if x.startswith("a=ssrc:"))}],
                "rtcp": {"cname": "webrtcbin"}})
        return out

    heap_reporter()
    attached = AttachedStandIn(ws_port, ca)
    client = await Client.connect(attached, role)
    recv_params = await client.request("createWebRtcTransport",
                                       {"producing": False, "consuming": True})
    send_params = None
    lanes = []
    sender = None
    if role != "recorder":
        send_params = await client.request("createWebRtcTransport",
                                           {"producing": True, "consuming": False})
    await client.request("join", {"displayName": role})
    if role != "recorder":
        sender = Endpoint(cameras=2 if role == "robot" else 0)
        if role == "robot":
            lanes = [sender.lane("reliable_data_producer", 0, True),
                     sender.lane("unreliable_data_producer", 1, False, 0)]
        else:
            lanes = [sender.lane("unreliable_data_producer", 1, False, 0)]
        offer = await blocking(sender.create_offer)
        await blocking(sender.set_remote, sdp.ANSWER, wp.send_answer(offer, send_params))
        await client.request("connectWebRtcTransport", {
            "transportId": send_params["id"], "dtlsParameters": wp.dtls_parameters(offer)})
        for parameters in video_rtp_parameters(offer):
            await client.request("produce", {"transportId": send_params["id"], "kind": "video",
                                             "appData": {}, "rtpParameters": parameters})
        for lane in lanes:
            stream = {"ordered": True, "streamId": 0} if lane.props.label.startswith("reliable") \
                else {"maxRetransmits": 0, "ordered": False, "streamId": 1}
            await client.request("produceData", {
                "transportId": send_params["id"], "label": lane.props.label, "protocol": "",
                "appData": {}, "sctpStreamParameters": stream})
    print("SENT", flush=True)
    # What this role consumes: the robot, the operator's lane; the operator, the robot's two
    # cameras and two lanes; the recorder, all of them.
    want_video = {"robot": 0, "operator": 2, "recorder": 2}[role]
    want_data = {"robot": 1, "operator": 2, "recorder": 3}[role]
    consumers, data_consumers = [], []
    while len(consumers) < want_video or len(data_consumers) < want_data:
        request = await asyncio.wait_for(client.server_requests.get(), 60)
        method, data = request["method"], request["data"]
        if method == "newConsumer":
            consumers.append(data)
        elif method == "newDataConsumer":
            data_consumers.append(data)
    receiver = Endpoint()
    for d in data_consumers:
        receiver.lane(d["label"], d["sctpStreamParameters"]["streamId"],
                      d["sctpStreamParameters"].get("ordered", True))
    await blocking(receiver.set_remote, sdp.OFFER,
                   wp.recv_offer(recv_params, consumers, data=bool(data_consumers)))
    answer = await blocking(receiver.create_answer)
    await client.request("connectWebRtcTransport", {
        "transportId": recv_params["id"], "dtlsParameters": wp.dtls_parameters(answer)})
    for c in consumers:
        await client.request("resumeConsumer", {"consumerId": c["id"]})
    opened = GstWebRTC.WebRTCDataChannelState.OPEN
    deadline = loop.time() + 30
    while not all(c.props.ready_state == opened for c in lanes):
        if loop.time() > deadline:
            raise TimeoutError("the lanes did not open")
        await asyncio.sleep(0.02)
    print("READY", flush=True)

    async def drain(queue):
        # What the stand-in says from here on is not kept (its queues would grow).
        while True:
            await queue.get()
    drains = [asyncio.ensure_future(drain(q))
              for q in (client.notifications, client.server_requests)]

    stop = threading.Event()

    def paced(rate, send):
        period, next_t = 1.0 / rate, time.monotonic()
        while not stop.is_set():
            send()
            next_t += period
            delay = next_t - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            else:
                next_t = time.monotonic()

    threads = []
    if role == "robot":
        state = GLib.Bytes.new(bytes(STATE_BYTES))

        def send_state():
            lanes[1].emit("send-data", state)
            count("sent")
        threads.append(threading.Thread(target=paced, args=(STATE_HZ, send_state)))
        threads.append(threading.Thread(
            target=paced, args=(1, lambda: lanes[0].emit("send-data", state))))
    elif role == "operator":
        seq = [0]

        def send_command():
            seq[0] += 1
            lanes[0].emit("send-data", GLib.Bytes.new(
                seq[0].to_bytes(8, "little") + bytes(COMMAND_BYTES - 8)))
            count("sent")
        threads.append(threading.Thread(target=paced, args=(hz, send_command)))
    for t in threads:
        t.start()
    await blocking(sys.stdin.readline)  # the soak's word to end (or its end of input)
    stop.set()
    for t in threads:
        t.join()
    with count_lock:
        print("SUMMARY %s %s" % (role, json.dumps(counts)), flush=True)
    for p in (sender, receiver):
        if p is not None:
            p.stop()
    for d in drains:
        d.cancel()
    await Client.abort_all()


# ---------------------------------------------------------------------------------------
# The soak (the parent process)

def proc_sample(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile", "Threads"):
                out[key] = int(value.split()[0])
    return {"rss": out["VmRSS"] * 1024 / 1e6, "anon": out["RssAnon"] * 1024 / 1e6,
            "file": out["RssFile"] * 1024 / 1e6, "threads": out["Threads"]}


def slope(x, y):
    n = len(x)
    if n < 2:
        return float("nan")
    sx, sy = sum(x), sum(y)
    sxx, sxy = sum(v * v for v in x), sum(a * b for a, b in zip(x, y))
    d = n * sxx - sx * sx
    return float("nan") if d == 0 else (n * sxy - sx * sy) / d


class Child:
    def __init__(self, role, argv):
        self.role = role
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.lines = []
        self.heap = (0.0, 0.0, 0.0, 0.0)
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                if line.startswith("HEAP "):
                    self.heap = tuple(float(v) for v in line.split()[1:5])
                else:
                    self.lines.append(line.rstrip())
                    sys.stdout.write("  [%s] %s" % (self.role, line))
                    sys.stdout.flush()
                self.cond.notify_all()
        with self.cond:
            self.lines.append("EOF")
            self.cond.notify_all()

    def wait_line(self, word, timeout=120):
        with self.cond:
            ok = self.cond.wait_for(lambda: any(x.startswith(word) or x == "EOF"
                                                for x in self.lines), timeout)
            return ok and any(x.startswith(word) for x in self.lines)

    def end(self):
        try:
            self.proc.stdin.write("stop\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass
        try:
            self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def load():
    with open("/proc/loadavg") as f:
        return "load " + " ".join(f.read().split()[:3])


def soak(minutes, hz, warm_up, interval, recorder):
    sys.path.insert(0, STANDIN)
    from harness import StandIn  # noqa: E402
    print("floor soak: %.1f min at %d Hz, warm-up %d s, samples every %d s%s" % (
        minutes, hz, warm_up, interval, ", with a recorder" if recorder else ""), flush=True)
    standin = StandIn("--media")
    children = []
    try:
        roles = ["robot", "operator"] + (["recorder"] if recorder else [])
        for role in roles:
            child = Child(role, [sys.executable, os.path.abspath(__file__), "--role", role,
                                 "--ws-port", str(standin.ws_port), "--ca", standin.ca,
                                 "--hz", str(hz)])
            children.append(child)
            if not child.wait_line("SENT"):
                raise RuntimeError("the %s did not start: %s" % (role, child.lines[-5:]))
        for child in children:
            if not child.wait_line("READY"):
                raise RuntimeError("the %s did not get ready: %s" % (child.role,
                                                                       child.lines[-5:]))
        time.sleep(warm_up)
        series = {c.role: [] for c in children}
        start = time.monotonic()
        load_start = load()
        next_t = start
        while True:
            time.sleep(max(0.0, next_t - time.monotonic()))
            if any(c.proc.poll() is not None for c in children):
                raise RuntimeError("a role ended during the soak")
            t = (time.monotonic() - start) / 60
            line = "  floor t=%5.2f min" % t
            for c in children:
                s = proc_sample(c.proc.pid)
                s["t"], s["heap"] = t, c.heap
                series[c.role].append(s)
                line += "  %s %7.2f MB (heap %6.2f of %6.2f) %3d thr" % (
                    c.role, s["rss"], c.heap[0], c.heap[1], s["threads"])
            print(line, flush=True)
            if time.monotonic() - start >= minutes * 60:
                break
            next_t += interval
        print("\nfloor (%s at the start, %s at the end)" % (load_start, load()))
        for role, ss in series.items():
            t = [s["t"] for s in ss]
            rss = [s["rss"] for s in ss]
            print("  %-8s rss %7.2f -> %7.2f MB  slope %+6.2f MB/min  threads %d -> %d" % (
                role, rss[0], rss[-1], slope(t, rss), ss[0]["threads"], ss[-1]["threads"]))
            print("  %-8s rss growth %+.2f %% over %.1f min (first sample to last)" % (
                "", 100 * (rss[-1] / rss[0] - 1), t[-1] - t[0]))
            print("  %-8s heap in use %6.2f -> %6.2f MB  slope %+6.2f MB/min; held by the "
                  "allocator %6.2f -> %6.2f MB  slope %+6.2f MB/min" % (
                      "", ss[0]["heap"][0], ss[-1]["heap"][0], slope(t, [s["heap"][0] for s in ss]),
                      ss[0]["heap"][1], ss[-1]["heap"][1], slope(t, [s["heap"][1] for s in ss])))
            print("  %-8s from the first sample to the last: resident anonymous %+.2f MB, files "
                  "%+.2f MB; heap in use %+.2f MB, held free %+.2f MB, mapped on its own "
                  "%+.2f MB" % ("", ss[-1]["anon"] - ss[0]["anon"], ss[-1]["file"] - ss[0]["file"],
                                ss[-1]["heap"][0] - ss[0]["heap"][0],
                                ss[-1]["heap"][2] - ss[0]["heap"][2],
                                ss[-1]["heap"][3] - ss[0]["heap"][3]))
            late = [s for s in ss if s["t"] >= 2.0]
            if len(late) >= 2:
                lt = [s["t"] for s in late]
                print("  %-8s from minute 2: slope resident anonymous %+.3f, heap in use %+.3f, "
                      "held free %+.3f MB/min" % (
                          "", slope(lt, [s["anon"] for s in late]),
                          slope(lt, [s["heap"][0] for s in late]),
                          slope(lt, [s["heap"][2] for s in late])))
        sys.stdout.flush()
    finally:
        for c in reversed(children):
            c.end()
        standin.stop()


def main():
    args = sys.argv[1:]
    opts = {"--hz": "1000", "--warm-up": "60", "--interval": "20", "--role": None,
            "--ws-port": None, "--ca": None}
    minutes, recorder, i = 10.0, False, 0
    while i < len(args):
        if args[i] in opts:
            opts[args[i]] = args[i + 1]
            i += 2
            continue
        if args[i] == "--recorder":
            recorder = True
        else:
            minutes = float(args[i])
        i += 1
    if opts["--role"]:
        asyncio.run(role_main(opts["--role"], int(opts["--ws-port"]), opts["--ca"],
                              int(opts["--hz"])))
        return
    sys.path.insert(0, STANDIN)
    from harness import in_private_netns  # noqa: E402
    if not in_private_netns():
        os.execvp("unshare", ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"',
                              sys.executable, os.path.abspath(__file__)] + args)
    soak(minutes, int(opts["--hz"]), int(opts["--warm-up"]), int(opts["--interval"]), recorder)


if __name__ == "__main__":
    main()
