"""A room client's media side on GStreamer's webrtcbin (the engine of the C++ client), for
checking the stand-in against the same WebRTC stack: it synthesises the SDP that the
client writes from the stand-in's transport parameters (an answer on the send transport,
an offer on the receive transport) and reads DTLS and RTP parameters from webrtcbin's own
descriptions."""
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstWebRTC", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

Gst.init(None)
_loop = None


def start_main_loop():
    """webrtcbin's signals and promises need a running GLib main loop."""
    global _loop
    if _loop is None:
        _loop = GLib.MainLoop()
        threading.Thread(target=_loop.run, daemon=True).start()


def lines(sdp):
    return [line.strip() for line in sdp.replace("\r\n", "\n").split("\n")
            if len(line.strip()) >= 2]


def sections(sdp):
    out = []
    for line in lines(sdp):
        if line.startswith("m="):
            out.append([line])
        elif out:
            out[-1].append(line)
    return out


def dtls_parameters(sdp):
    """The DTLS parameters a client reads from its local description."""
    role, fingerprints = "client", []
    for line in lines(sdp):
        if line.startswith("a=fingerprint:"):
            algorithm, _, value = line[len("a=fingerprint:"):].partition(" ")
            fingerprints.append({"algorithm": algorithm, "value": value})
        elif line.startswith("a=setup:"):
            setup = line[len("a=setup:"):].strip()
            role = {"active": "client", "passive": "server"}.get(setup, "auto")
    return {"fingerprints": fingerprints, "role": role}


def ice_and_setup(params, setup):
    ice = params["iceParameters"]
    out = ["a=ice-ufrag:" + ice["usernameFragment"], "a=ice-pwd:" + ice["password"]]
    for c in params["iceCandidates"]:
        out.append("a=candidate:%s 1 %s %d %s %d typ %s" % (
            c["foundation"], c["protocol"], c["priority"], c["ip"], c["port"], c["type"]))
    out.append("a=end-of-candidates")
    out.append("a=setup:" + setup)
    return out


def session(params, mids, origin):
    fp = params["dtlsParameters"]["fingerprints"][0]
    out = ["v=0", "o=%s 10000 1 IN IP4 0.0.0.0" % origin, "s=-", "t=0 0",
           "a=group:BUNDLE " + " ".join(mids), "a=msid-semantic: WMS *"]
    if params["iceParameters"].get("iceLite"):
        out.append("a=ice-lite")
    out.append("a=fingerprint:%s %s" % (fp["algorithm"], fp["value"]))
    return out


def send_answer(offer, params):
    """The answer that stands for the forwarding unit on the send transport."""
    secs = sections(offer)
    mids = [next((x[6:] for x in s if x.startswith("a=mid:")), "") for s in secs]
    out = session(params, mids, "sfu-server")
    for sec, mid in zip(secs, mids):
        setup = next((x[8:] for x in sec if x.startswith("a=setup:")), "actpass")
        m_line = sec[0].split()
        if m_line[1] == "0" and "a=bundle-only" in sec:
            # With max-bundle, webrtcbin offers every section after the first with port
            # 0 and bundle-only; the same port in the answer would reject the section.
            m_line[1] = "9"
        out += [" ".join(m_line), "c=IN IP4 127.0.0.1", "a=mid:" + mid]
        out += ice_and_setup(params, "passive" if setup == "active" else "active")
        if sec[0].startswith("m=application"):
            out += [x for x in sec if x.startswith(("a=sctp-port:", "a=max-message-size:"))]
            continue
        out += ["a=recvonly", "a=rtcp-mux", "a=rtcp-rsize"]
        out += [x for x in sec if x.startswith(("a=rtpmap:", "a=fmtp:", "a=rtcp-fb:",
                                                "a=extmap:"))]
    return "\r\n".join(out) + "\r\n"


def video_rtp_parameters(offer):
    """What the client sends with produce: the first video section's codec, SSRC, mid and
    header extensions."""
    sec = next(s for s in sections(offer) if s[0].startswith("m=video"))
    mid = next(x[6:] for x in sec if x.startswith("a=mid:"))
    pt = int(sec[0].split()[3])
    ssrc = next(int(x[7:].split()[0]) for x in sec if x.startswith("a=ssrc:"))
    extensions = []
    for x in sec:
        if x.startswith("a=extmap:"):
            ext_id, uri = x[len("a=extmap:"):].split()[:2]
            extensions.append({"id": int(ext_id.split("/")[0]), "uri": uri})
    return {"mid": mid,
            "codecs": [{"mimeType": "video/VP8", "payloadType": pt, "clockRate": 90000,
                        "rtcpFeedback": [{"type": "nack", "parameter": "pli"}]}],
            "headerExtensions": extensions, "encodings": [{"ssrc": ssrc}],
            "rtcp": {"cname": "webrtcbin"}}


def recv_offer(params, consumers, data):
    """The offer that stands for the forwarding unit on the receive transport."""
    mids = [c["rtpParameters"]["mid"] for c in consumers] + (["datachannel"] if data else [])
    out = session(params, mids, "zentrova-room")
    for c in consumers:
        rtp = c["rtpParameters"]
        pts = [str(codec["payloadType"]) for codec in rtp["codecs"]]
        out += ["m=%s 7 UDP/TLS/RTP/SAVPF %s" % (c["kind"], " ".join(pts)),
                "c=IN IP4 127.0.0.1", "a=mid:" + rtp["mid"]]
        out += ice_and_setup(params, "actpass")
        out += ["a=sendonly", "a=rtcp-mux", "a=rtcp-rsize"]
        for codec in rtp["codecs"]:
            name = codec["mimeType"].split("/")[1]
            out.append("a=rtpmap:%d %s/%d" % (codec["payloadType"], name, codec["clockRate"]))
            for fb in codec.get("rtcpFeedback", []):
                out.append(("a=rtcp-fb:%d %s %s" % (codec["payloadType"], fb["type"],
                                                     fb.get("parameter", ""))).rstrip())
        for ext in rtp["headerExtensions"]:
            out.append("a=extmap:%d %s" % (ext["id"], ext["uri"]))
        ssrc, cname = rtp["encodings"][0]["ssrc"], rtp["rtcp"]["cname"]
        out += ["a=msid:%s %s" % (cname, c["id"]), "a=ssrc:%d cname:%s" % (ssrc, cname),
                "a=ssrc:%d msid:%s %s" % (ssrc, cname, c["id"])]
    if data:
        out += ["m=application 7 UDP/DTLS/SCTP webrtc-datachannel", "c=IN IP4 127.0.0.1",
                "a=mid:datachannel"]
        out += ice_and_setup(params, "actpass")
        out += ["a=sctp-port:%d" % params["sctpParameters"]["port"],
                "a=max-message-size:%d" % params["sctpParameters"]["maxMessageSize"]]
    return "\r\n".join(out) + "\r\n"


def _wait(promise):
    promise.wait()
    return promise.get_reply()


def description(kind, text):
    ok, sdp = GstSdp.SDPMessage.new_from_text(text)
    assert ok == GstSdp.SDPResult.OK, text
    return GstWebRTC.WebRTCSessionDescription.new(kind, sdp)


class WebrtcbinPeer:
    """One webrtcbin; `video` adds a VP8 test source to send."""

    def __init__(self, video=False):
        start_main_loop()
        if video:
            self.pipe = Gst.parse_launch(
                "webrtcbin name=w bundle-policy=max-bundle "
                "videotestsrc is-live=true pattern=ball ! "
                "video/x-raw,width=160,height=120,framerate=15/1 ! "
                "vp8enc deadline=1 keyframe-max-dist=2000 ! rtpvp8pay pt=96 mtu=1200 ! "
                "application/x-rtp,media=video,encoding-name=VP8,payload=96,"
                "clock-rate=90000 ! w.")
        else:
            self.pipe = Gst.Pipeline.new()
            webrtc = Gst.ElementFactory.make("webrtcbin", "w")
            webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
            self.pipe.add(webrtc)
        self.webrtc = self.pipe.get_by_name("w")
        # libnice leaves loopback addresses out when it gathers; in a namespace with only
        # the loopback interface that is no candidate at all unless it is added by hand.
        # The reference is kept: dropping this wrapper would release the agent early.
        self.ice = self.webrtc.get_property("ice-agent")
        self.ice.emit("add-local-ip-address", "127.0.0.1")
        self.received_buffers = 0
        self.messages = []
        self.webrtc.connect("pad-added", self._on_pad)
        self.pipe.set_state(Gst.State.PLAYING)

    def _on_pad(self, _, pad):
        if pad.direction != Gst.PadDirection.SRC:
            return
        sink = Gst.ElementFactory.make("fakesink")
        sink.set_property("signal-handoffs", True)
        sink.connect("handoff", self._on_buffer)
        self.pipe.add(sink)
        sink.sync_state_with_parent()
        pad.link(sink.get_static_pad("sink"))

    def _on_buffer(self, *unused):
        self.received_buffers += 1

    def data_channel(self, label, stream_id, ordered=True, retransmits=None):
        options = "application/data-channel, negotiated=(boolean)true, id=(int)%d, " \
                  "ordered=(boolean)%s" % (stream_id, "true" if ordered else "false")
        if retransmits is not None:
            options += ", max-retransmits=(int)%d" % retransmits
        channel = self.webrtc.emit("create-data-channel", label,
                                   Gst.Structure.from_string(options)[0])
        channel.connect("on-message-string",
                        lambda _, text: self.messages.append((label, text)))
        channel.connect("on-message-data",
                        lambda _, data: self.messages.append((label, data.get_data())))
        return channel

    def create_offer(self):
        # The offer names the video's SSRC only once caps reached webrtcbin.
        deadline = time.monotonic() + 10
        for pad in self.webrtc.sinkpads:
            while not pad.has_current_caps() and time.monotonic() < deadline:
                time.sleep(0.02)
        reply = _wait(self._promise("create-offer"))
        offer = reply.get_value("offer")
        self._set("set-local-description", offer)
        return offer.sdp.as_text()

    def set_remote(self, kind, text):
        self._set("set-remote-description", description(kind, text))

    def create_answer(self):
        reply = _wait(self._promise("create-answer"))
        answer = reply.get_value("answer")
        self._set("set-local-description", answer)
        return answer.sdp.as_text()

    def _promise(self, signal):
        promise = Gst.Promise.new()
        self.webrtc.emit(signal, None, promise)
        return promise

    def _set(self, signal, desc):
        promise = Gst.Promise.new()
        self.webrtc.emit(signal, desc, promise)
        promise.wait()

    def stop(self):
        self.pipe.set_state(Gst.State.NULL)
