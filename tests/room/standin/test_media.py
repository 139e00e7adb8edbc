"""Self-tests of the stand-in's forwarding side (--media): two peers on aiortc's ORTC
objects, one producing VP8 packets and data-channel messages, one consuming them."""
import asyncio
from collections import deque
import os
import struct
import sys
import time
from types import SimpleNamespace

from aiortc import (RTCCertificate, RTCDataChannel, RTCDataChannelParameters,
                    RTCDtlsFingerprint, RTCDtlsParameters, RTCDtlsTransport, RTCIceCandidate,
                    RTCIceGatherer, RTCIceParameters, RTCIceTransport, RTCSctpCapabilities)
from aiortc.rtcsctptransport import DataChunk, ForwardTsnChunk, SackChunk, parse_packet
from aiortc.rtp import RTCP_PSFB_PLI, RtcpPacket, RtcpPsfbPacket
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media  # noqa: E402
from harness import Client, StandIn, run  # noqa: E402

MID_URI = "urn:ietf:params:rtp-hdrext:sdes:mid"


class CollectingDtls(RTCDtlsTransport):
    """Keeps every RTP packet (raw) and RTCP packet (parsed) that arrives."""

    def __init__(self, ice, certificates):
        super().__init__(ice, certificates)
        self.rtp = []
        self.rtcp = []

    async def _handle_rtp_data(self, data, arrival_time_ms):
        self.rtp.append(data)

    async def _handle_rtcp_data(self, data):
        self.rtcp.extend(RtcpPacket.parse(data))


class PeerTransport:
    """A client's end of one transport: full ICE (controlling) on 127.0.0.1, DTLS, SCTP."""

    def __init__(self, params, role):
        self.params = params
        self.role = role  # what the client tells the room: "auto" (offer) or "client"
        self.gatherer = RTCIceGatherer()
        self.gatherer._connection = media.LoopbackConnection(ice_controlling=True)
        self.ice = RTCIceTransport(self.gatherer)
        self.certificate = RTCCertificate.generateCertificate()
        self.dtls = CollectingDtls(self.ice, [self.certificate])
        self.dtls._set_role("server" if role == "auto" else "client")
        self.sctp = media.RoleSctpTransport(self.dtls, port=5000)
        self.task = None

    def dtls_parameters(self):
        return {"fingerprints": [{"algorithm": f.algorithm, "value": f.value}
                                 for f in self.certificate.getFingerprints()],
                "role": self.role}

    async def start(self):
        await self.gatherer.gather()
        for c in self.params["iceCandidates"]:
            await self.ice.addRemoteCandidate(RTCIceCandidate(
                component=1, foundation=c["foundation"], ip=c["ip"], port=c["port"],
                priority=c["priority"], protocol=c["protocol"], type=c["type"]))
        await self.ice.addRemoteCandidate(None)
        self.task = asyncio.ensure_future(self._run())

    async def _run(self):
        ice = self.params["iceParameters"]
        await self.ice.start(RTCIceParameters(usernameFragment=ice["usernameFragment"],
                                              password=ice["password"], iceLite=True))
        await self.dtls.start(RTCDtlsParameters(fingerprints=[
            RTCDtlsFingerprint(algorithm=f["algorithm"], value=f["value"])
            for f in self.params["dtlsParameters"]["fingerprints"]]))
        await self.sctp.start(RTCSctpCapabilities(maxMessageSize=262144), 5000)

    async def close(self):
        await self.sctp.stop()
        await self.dtls.stop()
        await self.ice.stop()


def rtp_packet(seq, ssrc, extensions, payload, pt=96):
    ext = media.build_extensions(extensions)
    first = 0x80 | (0x10 if ext else 0)
    return struct.pack("!BBHII", first, pt, seq, 1000 + 3000 * seq, ssrc) + ext + payload


async def until(predicate, timeout=10):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while not predicate():
        if loop.time() > deadline:
            raise TimeoutError("condition not met")
        await asyncio.sleep(0.02)


def channel(sctp, label, stream_id, ordered=True, retransmits=None):
    return RTCDataChannel(sctp, RTCDataChannelParameters(
        label=label, ordered=ordered, maxRetransmits=retransmits, negotiated=True,
        id=stream_id))


def test_rewrite_keeps_everything_but_ssrc_and_mid():
    capture = bytes(range(8))
    packet = rtp_packet(7, 1111, [(1, b"1"), (7, capture)], b"vp8-payload")
    out = media.rewrite_rtp(packet, 2222, 1, "12")
    assert struct.unpack("!I", out[8:12])[0] == 2222
    assert out[:8] == packet[:8] and out.endswith(b"vp8-payload")
    _, profile, items, _ = media.parse_extensions(out)
    assert profile == 0xBEDE and items == [(1, b"12"), (7, capture)]
    plain = rtp_packet(8, 1111, [], b"x")
    assert media.rewrite_rtp(plain, 5, 1, "0")[12:] == b"x"


def test_a_simulcast_producer_forwards_its_last_layer_without_rids():
    """Three layers, one given by its RID alone: each packet is counted for its layer, only
    the last layer's packets go on, with its SSRC and without the RID extension."""
    emitted = []
    sent = []
    transport = SimpleNamespace(producers=[])
    producer = SimpleNamespace(id="p1", rtp_parameters={
        "mid": "0", "codecs": [{"mimeType": "video/VP8", "payloadType": 96}],
        "headerExtensions": [{"id": 4, "uri": media.RID_URI}, {"id": 7,
                                                              "uri": media.ABS_CAPTURE_TIME_URI}],
        "encodings": [{"ssrc": 11, "rid": "l"}, {"ssrc": 22, "rid": "m"}, {"rid": "h"}]})
    relay = media.ProducerRelay(SimpleNamespace(emit=emitted.append), producer, transport)
    transport.producers.append(relay)

    async def send_rtp(data):
        sent.append(data)
        return True
    consumer = SimpleNamespace(consumer=SimpleNamespace(paused=False, id="c1",
                                                        peer=SimpleNamespace(id="v")),
                               ssrc=99, mid="5", packets=0,
                               transport=SimpleNamespace(send_rtp=send_rtp))
    relay.consumers.append(consumer)
    capture = bytes(range(8))

    async def scenario():
        for seq, (ssrc, rid) in enumerate([(11, b"l"), (22, b"m"), (33, b"h"), (33, b"h"),
                                           (44, b"x")]):
            packet = rtp_packet(seq, ssrc, [(4, rid), (7, capture)], b"frame")
            if relay.takes(ssrc, 96, packet):
                await relay.forward(packet)
    asyncio.run(scenario())
    assert [x["packets"] for x in relay.simulcast.describe()] == [1, 1, 2]
    assert relay.simulcast.describe()[2]["ssrc"] == 33 and relay.ssrc == 33
    assert len(sent) == 2
    for out in sent:
        assert struct.unpack("!I", out[8:12])[0] == 99
        assert media.parse_extensions(out)[2] == [(7, capture)]
    layers = [e for e in emitted if e["what"] == "first-layer-in"]
    assert [(e["rid"], e["ridExtension"], e["forwarded"]) for e in layers] == [
        ("l", "l", False), ("m", "m", False), ("h", "h", True)]


def read_feedback(packet):
    """(base, [(sequence, arrival in us or None)]) of a transport-wide feedback written
    with two-bit status vectors, decoded independently of the writer."""
    first, pt, words = struct.unpack("!BBH", packet[:4])
    assert first == 0x80 | 15 and pt == 205 and len(packet) == 4 * (words + 1)
    base, count, ref_and_count = struct.unpack("!HHI", packet[12:20])
    t = (ref_and_count >> 8) * 64000
    symbols, i = [], 20
    while len(symbols) < count:
        chunk = struct.unpack("!H", packet[i:i + 2])[0]
        assert chunk & 0xC000 == 0xC000
        symbols += [(chunk >> (12 - 2 * k)) & 3 for k in range(7)]
        i += 2
    rows = []
    for n, symbol in enumerate(symbols[:count]):
        if symbol == 0:
            rows.append(((base + n) & 0xFFFF, None))
            continue
        if symbol == 1:
            t += packet[i] * 250
            i += 1
        else:
            t += struct.unpack("!h", packet[i:i + 2])[0] * 250
            i += 2
        rows.append(((base + n) & 0xFFFF, t))
    return base, rows


def test_transport_feedback_reports_arrivals_across_the_wrap():
    arrivals = [(65534, 1_000_000), (65535, 1_001_000), (65536, None), (65537, 1_300_000),
                (65538, 1_200_000)]
    packet = media.transport_feedback(1, 2, 9, arrivals)
    base, rows = read_feedback(packet)
    assert base == 65534
    assert [s for s, _ in rows] == [65534, 65535, 0, 1, 2]
    assert rows[2][1] is None
    ref = rows[0][1]
    assert abs(ref - 1_000_000) < 64000
    for (_, want), (_, got) in zip(arrivals, rows):
        if want is not None:
            assert abs((got - ref) - (want - 1_000_000)) < 250


def test_relays_rtp_with_abs_capture_time_key_frame_requests_and_data_messages():
    async def scenario(s):
        alice = await Client.connect(s, "alice")
        caps = await alice.request("getRouterRtpCapabilities")
        acti = next(h["preferredId"] for h in caps["headerExtensions"]
                    if h["uri"] == media.ABS_CAPTURE_TIME_URI and h["kind"] == "video")
        send_params = await alice.request("createWebRtcTransport",
                                          {"producing": True, "consuming": False})
        assert [c["ip"] for c in send_params["iceCandidates"]] == ["127.0.0.1"]
        send = PeerTransport(send_params, "auto")
        await send.start()
        await alice.request("connectWebRtcTransport", {"transportId": send_params["id"],
                                                       "dtlsParameters": send.dtls_parameters()})
        await alice.request("join", {"displayName": "alice"})
        producer = await alice.request("produce", {
            "transportId": send_params["id"], "kind": "video", "appData": {},
            "rtpParameters": {
                "mid": "1",
                "codecs": [{"mimeType": "video/VP8", "payloadType": 96, "clockRate": 90000,
                            "rtcpFeedback": [{"type": "nack", "parameter": "pli"}]}],
                "headerExtensions": [{"uri": MID_URI, "id": 1},
                                     {"uri": media.ABS_CAPTURE_TIME_URI, "id": acti}],
                "encodings": [{"ssrc": 1111}], "rtcp": {"cname": "alice"}}})
        lanes = [channel(send.sctp, "reliable_data_producer", 0),
                 channel(send.sctp, "unreliable_data_producer", 1, False, 0)]
        for lane, stream in zip(lanes, ({"ordered": True, "streamId": 0},
                                        {"maxRetransmits": 0, "ordered": False,
                                         "streamId": 1})):
            await alice.request("produceData", {
                "transportId": send_params["id"], "label": lane.label, "protocol": "",
                "appData": {}, "sctpStreamParameters": stream})

        bob = await Client.connect(s, "bob")
        recv_params = await bob.request("createWebRtcTransport",
                                        {"producing": False, "consuming": True})
        recv = PeerTransport(recv_params, "client")
        await recv.start()
        await bob.request("join", {"displayName": "bob"})
        offer = (await bob.server_request("newConsumer"))["data"]
        data_offers = [(await bob.server_request("newDataConsumer"))["data"]
                       for _ in range(2)]
        consumer_ssrc = offer["rtpParameters"]["encodings"][0]["ssrc"]
        assert offer["rtpParameters"]["mid"] == "0"
        inbox = {}
        for d in data_offers:
            sctp = d["sctpStreamParameters"]
            ch = channel(recv.sctp, d["label"], sctp["streamId"])
            ch.on("message", lambda m, label=d["label"]: inbox.setdefault(label, []).append(m))
        await bob.request("connectWebRtcTransport", {"transportId": recv_params["id"],
                                                     "dtlsParameters": recv.dtls_parameters()})
        await s.event(lambda e: e.get("what") == "transport"
                      and e.get("state") == "dtls-connected" and e.get("peer") == "bob"
                      and e.get("dtlsRole") == "server")
        await s.event(lambda e: e.get("what") == "transport"
                      and e.get("state") == "dtls-connected" and e.get("peer") == "alice"
                      and e.get("dtlsRole") == "client")
        await until(lambda: all(c.readyState == "open" for c in lanes)
                    and recv.sctp.state == "connected")

        capture = struct.pack("!Q", 0x0123456789ABCDEF)
        seq = 0

        async def send_some(count):
            nonlocal seq
            for _ in range(count):
                seq += 1
                await send.dtls._send_rtp(rtp_packet(seq, 1111, [(1, b"1"), (acti, capture)],
                                                     b"frame-%d" % seq))
                await asyncio.sleep(0.01)

        await send_some(3)  # the consumer is still paused
        await asyncio.sleep(0.3)
        assert recv.dtls.rtp == []
        await bob.request("resumeConsumer", {"consumerId": offer["id"]})
        await until(lambda: any(isinstance(p, RtcpPsfbPacket) for p in send.dtls.rtcp))
        await send_some(5)
        await until(lambda: len(recv.dtls.rtp) >= 5)
        for raw in recv.dtls.rtp:
            assert struct.unpack("!I", raw[8:12])[0] == consumer_ssrc
            assert raw[1] & 0x7F == 96
            _, _, items, _ = media.parse_extensions(raw)
            assert dict(items) == {1: b"0", acti: capture}
            seq_no = struct.unpack("!H", raw[2:4])[0]
            assert raw.endswith(b"frame-%d" % seq_no) and seq_no > 3

        send.dtls.rtcp.clear()
        await bob.request("requestConsumerKeyFrame", {"consumerId": offer["id"]})
        await recv.dtls._send_rtp(bytes(RtcpPsfbPacket(fmt=RTCP_PSFB_PLI, ssrc=42,
                                                       media_ssrc=consumer_ssrc)))
        await until(lambda: len([p for p in send.dtls.rtcp
                                 if isinstance(p, RtcpPsfbPacket)]) >= 2)
        assert all(p.fmt == RTCP_PSFB_PLI and p.media_ssrc == 1111
                   for p in send.dtls.rtcp if isinstance(p, RtcpPsfbPacket))

        lanes[0].send("hello")
        lanes[1].send(b"\x00\x01binary")
        await until(lambda: len(inbox) == 2)
        assert inbox == {"reliable_data_producer": ["hello"],
                         "unreliable_data_producer": [b"\x00\x01binary"]}
        first_in = await s.event(lambda e: e.get("what") == "first-rtp-in")
        assert first_in["producer"] == producer["id"] and first_in["absCaptureTime"] is True
        for t in (send, recv):
            await t.close()

    with StandIn("--media") as s:
        run(scenario(s), timeout=40)


class LinkedDtls:
    """What an SCTP transport needs of its DTLS transport, joined to another one by a link
    that can be cut: packets sent while it is cut are lost."""

    def __init__(self, role):
        self.state = "connected"
        self._role = role
        self.peer = None
        self.up = True
        self.receiver = None

    def _register_data_receiver(self, receiver):
        self.receiver = receiver

    def _unregister_data_receiver(self, receiver):
        self.receiver = None

    async def _send_data(self, data):
        if self.up and self.peer.receiver is not None:
            asyncio.ensure_future(self.peer.receiver._handle_data(data))


def test_a_forward_tsn_lost_in_an_outage_is_sent_again():
    """A message of an unreliable channel in flight when the path is cut is abandoned at
    the first retransmission timeout, and the FORWARD TSN that tells the peer to skip it is
    lost with the path. The peer must still learn it: otherwise its cumulative
    acknowledgement stays below that TSN for good and the sender's queue never drains
    (aiortc 1.4 alone sends that FORWARD TSN once; the stand-in's transport repeats it)."""
    async def scenario():
        a, b = LinkedDtls("client"), LinkedDtls("server")
        a.peer, b.peer = b, a
        sender, receiver = media.RoleSctpTransport(a), media.RoleSctpTransport(b)
        got = []
        channels = {}
        for name, transport in (("sender", sender), ("receiver", receiver)):
            channels[name] = [
                RTCDataChannel(transport, RTCDataChannelParameters(
                    label="reliable", ordered=True, negotiated=True, id=0)),
                RTCDataChannel(transport, RTCDataChannelParameters(
                    label="unreliable", ordered=False, maxRetransmits=0, negotiated=True,
                    id=1))]
        for channel in channels["receiver"]:
            channel.on("message", got.append)
        caps = RTCSctpCapabilities(maxMessageSize=65536)
        await receiver.start(caps, 5000)
        await sender.start(caps, 5000)
        loop = asyncio.get_running_loop()
        deadline = loop.time() + 10
        while "warm-up" not in got:
            assert loop.time() < deadline, "the association never carried a message"
            if sender._association_state == sender.State.ESTABLISHED and not got:
                channels["sender"][0].send("warm-up")
            await asyncio.sleep(0.05)
        await asyncio.sleep(0.2)

        a.up = b.up = False  # the outage
        channels["sender"][1].send("lost with the path")
        channels["sender"][0].send("in flight")
        await asyncio.sleep(sender._rto + 0.5)  # one retransmission timeout: abandoned
        assert sender._advanced_peer_ack_tsn != sender._last_sacked_tsn
        a.up = b.up = True  # healed

        for i in range(20):
            channels["sender"][0].send("after %d" % i)
        deadline = loop.time() + 10
        while not (sender._sent_queue == deque() and "after 19" in got):
            assert loop.time() < deadline, (
                "stalled: sent queue %d, cumulative ack %d, advanced peer ack point %d" % (
                    len(sender._sent_queue), sender._last_sacked_tsn,
                    sender._advanced_peer_ack_tsn))
            await asyncio.sleep(0.05)
        assert "in flight" in got
        await sender.stop()
        await receiver.stop()

    asyncio.run(asyncio.wait_for(scenario(), 60))


def data_chunk(tsn, stream_seq, text, flags=0x03):
    chunk = DataChunk(flags=flags)
    chunk.tsn, chunk.stream_id, chunk.stream_seq, chunk.protocol = tsn, 0, stream_seq, 51
    chunk.user_data = text.encode()
    return chunk


def test_abandoned_messages_leaving_the_sent_queue_leave_the_flight_size():
    """Messages abandoned while in flight leave the head of the sent queue: the flight size
    no longer counts them, so the congestion window lets new messages go (aiortc 1.4 alone
    keeps counting them and, with nothing left in flight to acknowledge, sends nothing
    again)."""
    asyncio.run(asyncio.wait_for(abandoned_in_flight(), 10))


async def abandoned_in_flight():
    sender = media.RoleSctpTransport(LinkedDtls("client"))
    sender._last_sacked_tsn = sender._advanced_peer_ack_tsn = 99
    chunks = [data_chunk(100 + i, i, "m%d" % i) for i in range(3)]
    for chunk in chunks:
        chunk._acked = chunk._retransmit = chunk._abandoned = False
        chunk._book_size = 500
        sender._sent_queue.append(chunk)
        sender._flight_size_increase(chunk)
    chunks[0]._abandoned = chunks[1]._abandoned = True
    sender._update_advanced_peer_ack_point()
    assert list(sender._sent_queue) == [chunks[2]]
    assert sender._flight_size == 500
    assert sender._forward_tsn_chunk.cumulative_tsn == 101
    chunks[2]._abandoned = True
    sender._update_advanced_peer_ack_point()
    assert not sender._sent_queue and sender._flight_size == 0


def test_a_chunk_acknowledged_in_a_gap_and_sent_again_leaves_the_flight_size():
    """A chunk the peer acknowledged in a gap block is sent again when the retransmission
    timer expires (with the one before it, which was lost); once the cumulative
    acknowledgement covers both, nothing is in flight (aiortc 1.4 alone keeps counting the
    resent chunk and, with nothing left to acknowledge, never sends again)."""
    async def scenario():
        link, far = LinkedDtls("client"), LinkedDtls("server")
        link.peer, far.peer = far, link  # nothing receives
        sender = media.RoleSctpTransport(link)
        sender._remote_port = 5000
        sender._local_tsn = 100
        sender._last_sacked_tsn = sender._advanced_peer_ack_tsn = 99
        for text in (b"lost", b"acknowledged in a gap"):
            await sender._send(0, 53, text)
        await sender._transmit()
        assert sender._flight_size == 4 + 21

        def sack(cumulative, gaps):
            chunk = SackChunk()
            chunk.cumulative_tsn, chunk.advertised_rwnd, chunk.gaps = cumulative, 1 << 20, gaps
            return chunk
        await sender._receive_sack_chunk(sack(99, [(2, 2)]))  # TSN 101 arrived, 100 not
        assert sender._flight_size == 4
        sender._t3_cancel()
        sender._t3_expired()
        for _ in range(5):
            await asyncio.sleep(0)  # the retransmission it scheduled
        await sender._receive_sack_chunk(sack(101, []))
        assert not sender._sent_queue
        assert sender._flight_size == 0
        sender._t3_cancel()

    asyncio.run(asyncio.wait_for(scenario(), 10))


def test_a_forward_tsn_keeps_received_fragments_of_a_reliable_message():
    """A FORWARD TSN skips a lost message of an unreliable channel (TSN 100) while the first
    fragments of a reliable message (TSNs 101, 102) wait for their last one: they stay, and
    the message is delivered once that last fragment comes (aiortc 1.4 alone drops them
    with the skipped TSN, and the ordered stream waits for that message for good)."""
    async def scenario():
        receiver = media.RoleSctpTransport(LinkedDtls("server"))
        receiver._last_received_tsn = 99
        got = []

        async def deliver(stream_id, pp_id, data):
            got.append((stream_id, data))
        receiver._receive = deliver
        await receiver._receive_data_chunk(data_chunk(101, 0, "a reliable ", flags=0x02))
        await receiver._receive_data_chunk(data_chunk(102, 0, "message in ", flags=0x00))
        skip = ForwardTsnChunk()
        skip.cumulative_tsn, skip.streams = 100, []
        await receiver._receive_forward_tsn_chunk(skip)
        assert receiver._last_received_tsn == 102
        assert got == []
        await receiver._receive_data_chunk(data_chunk(103, 0, "three parts", flags=0x01))
        assert got == [(0, b"a reliable message in three parts")]

    asyncio.run(asyncio.wait_for(scenario(), 10))


def test_an_abandoned_message_takes_its_unsent_fragments_with_it():
    """A message of an unreliable channel in two fragments, of which the congestion window
    let only the first go before the retransmission timer abandoned it: the second is never
    sent, and the FORWARD TSN skips both (aiortc 1.4 alone sends the second later, and
    usrsctp aborts the association on a message whose start it was told to skip)."""
    async def scenario():
        log = []
        link, far = LoggedDtls("client", "sender", log), LinkedDtls("server")
        link.peer, far.peer = far, link  # nothing receives: every packet is lost
        sender = media.RoleSctpTransport(link)
        sender._remote_port = 5000
        sender._local_tsn = 100
        sender._last_sacked_tsn = sender._advanced_peer_ack_tsn = 99
        sender._cwnd = 1200  # one full chunk
        await sender._send(1, 53, b"s" * 1315, max_retransmits=0, ordered=False)
        await sender._transmit()
        assert [c.tsn for _, chunks in log for c in chunks if isinstance(c, DataChunk)] == [100]
        sender._t3_cancel()
        sender._t3_expired()
        for _ in range(5):
            await asyncio.sleep(0)  # the transmission it scheduled
        sent = [c for _, chunks in log for c in chunks]
        assert [c.tsn for c in sent if isinstance(c, DataChunk)] == [100]
        skips = [c.cumulative_tsn for c in sent if isinstance(c, ForwardTsnChunk)]
        assert skips == [101]
        assert not sender._outbound_queue and not sender._sent_queue
        sender._t3_cancel()

    asyncio.run(asyncio.wait_for(scenario(), 10))


def stream_chunk(tsn, stream_id, stream_seq, text, flags):
    chunk = data_chunk(tsn, stream_seq, text, flags=flags)
    chunk.stream_id = stream_id
    return chunk


def collecting_receiver():
    receiver = media.RoleSctpTransport(LinkedDtls("server"))
    receiver._last_received_tsn = 99
    got = []

    async def deliver(stream_id, pp_id, data):
        got.append((stream_id, data.decode()))
    receiver._receive = deliver
    return receiver, got


def test_a_complete_unordered_message_is_delivered_at_once():
    """Unordered messages on one stream: the first lacks its last fragment (TSN 101), the
    next ones are whole. Each whole one is delivered as it arrives, and the first once its
    fragment comes (aiortc 1.4 alone skips the message right behind an incomplete one)."""
    async def scenario():
        receiver, got = collecting_receiver()
        u, b, e, be = 0x04, 0x02, 0x01, 0x03
        await receiver._receive_data_chunk(stream_chunk(100, 1, 0, "first ", u | b))
        await receiver._receive_data_chunk(stream_chunk(102, 1, 0, "second", u | be))
        assert got == [(1, "second")]
        await receiver._receive_data_chunk(stream_chunk(103, 1, 0, "third", u | be))
        assert got == [(1, "second"), (1, "third")]
        await receiver._receive_data_chunk(stream_chunk(101, 1, 0, "whole", u | e))
        assert got == [(1, "second"), (1, "third"), (1, "first whole")]
        assert receiver._get_inbound_stream(1).reassembly == []

    asyncio.run(asyncio.wait_for(scenario(), 10))


def test_a_forward_tsn_drops_only_the_messages_it_skips():
    """An unreliable message (TSNs 100, 101) is abandoned while two fragments of a reliable
    ordered one (102, 103) arrived and were acknowledged in a gap; its last one (104) was
    lost. The sender's FORWARD TSN reaches 103, past those fragments: the unreliable one's
    fragment goes, the reliable one's stay and it is delivered once 104 comes; a whole
    unordered message held behind the skipped one is delivered by the FORWARD TSN itself
    (aiortc 1.4 alone drops every chunk up to 103, and the ordered stream waits for good)."""
    async def scenario():
        receiver, got = collecting_receiver()
        u, b, e, be = 0x04, 0x02, 0x01, 0x03
        await receiver._receive_data_chunk(stream_chunk(100, 1, 0, "skipped", u | b))
        await receiver._receive_data_chunk(stream_chunk(102, 0, 0, "a reliable ", b))
        await receiver._receive_data_chunk(stream_chunk(103, 0, 0, "message in ", 0))
        skip = ForwardTsnChunk()
        skip.cumulative_tsn, skip.streams = 103, []
        await receiver._receive_forward_tsn_chunk(skip)
        assert got == []
        assert receiver._get_inbound_stream(1).reassembly == []
        assert [c.tsn for c in receiver._get_inbound_stream(0).reassembly] == [102, 103]
        await receiver._receive_data_chunk(stream_chunk(104, 0, 0, "three parts", e))
        assert got == [(0, "a reliable message in three parts")]
        await receiver._receive_data_chunk(stream_chunk(105, 0, 1, "next", be))
        assert got[-1] == (0, "next")

    asyncio.run(asyncio.wait_for(scenario(), 10))


def test_a_forward_tsn_goes_again_at_every_timeout_until_acknowledged():
    """A FORWARD TSN is lost; an acknowledgement of older data then empties the sent queue,
    which stops aiortc's retransmission timer. The FORWARD TSN still goes again at every
    timeout until the peer acknowledges up to it, and no more after that."""
    async def scenario():
        log = []
        link, far = LoggedDtls("client", "sender", log), LinkedDtls("server")
        link.peer, far.peer = far, link  # nothing receives: every packet is lost
        sender = media.RoleSctpTransport(link)
        sender._remote_port = 5000
        sender._association_state = sender.State.ESTABLISHED
        sender._local_tsn = 100
        sender._last_sacked_tsn = sender._advanced_peer_ack_tsn = 99
        sender._rto = 0.05
        await sender._send(1, 53, b"lost", max_retransmits=0, ordered=False)
        await sender._transmit()
        sender._t3_cancel()
        sender._t3_expired()  # abandoned: the FORWARD TSN to 100 goes, and is lost

        def forward_tsns():
            return [c.cumulative_tsn for _, chunks in log for c in chunks
                    if isinstance(c, ForwardTsnChunk)]
        await until(lambda: forward_tsns() == [100], 2)
        assert not sender._sent_queue

        def sack(cumulative):
            chunk = SackChunk()
            chunk.cumulative_tsn, chunk.advertised_rwnd, chunk.gaps = cumulative, 1 << 20, []
            return chunk
        await sender._receive_sack_chunk(sack(99))  # older data only
        await until(lambda: len(forward_tsns()) >= 3, 2)
        assert set(forward_tsns()) == {100}
        await sender._receive_sack_chunk(sack(100))
        sent = len(forward_tsns())
        await asyncio.sleep(4 * sender._rto)
        assert len(forward_tsns()) <= sent + 1  # at most one already under way
        sender._t3_cancel()

    asyncio.run(asyncio.wait_for(scenario(), 10))


class LoggedDtls(LinkedDtls):
    """A linked DTLS transport that writes each packet it sends (its name and chunks) to
    a log shared by the links of one test, in the order they are sent."""

    def __init__(self, role, name, log):
        super().__init__(role)
        self.name = name
        self.log = log

    async def _send_data(self, data):
        _, _, _, chunks = parse_packet(data)
        self.log.append((self.name, chunks))
        await super()._send_data(data)


def test_a_relayed_message_leaves_before_the_acknowledgement_and_the_record():
    """The unit passes a message on before it acknowledges the packet that brought it, and
    writes its record of the message after that: both would otherwise sit in front of the
    relayed copy on the one event loop, adding to every message's delay."""
    async def scenario():
        log, records = [], []
        producer_link, unit_in = LoggedDtls("client", "producer", log), LoggedDtls(
            "server", "unit in", log)
        unit_out, consumer_link = LoggedDtls("client", "unit out", log), LoggedDtls(
            "server", "consumer", log)
        producer_link.peer, unit_in.peer = unit_in, producer_link
        unit_out.peer, consumer_link.peer = consumer_link, unit_out
        producer, inbound = media.RoleSctpTransport(producer_link), media.RoleSctpTransport(
            unit_in)
        outbound, consumer = media.RoleSctpTransport(unit_out), media.RoleSctpTransport(
            consumer_link)
        send, received = channel(producer, "lane", 1, False, 0), channel(inbound, "lane", 1,
                                                                         False, 0)
        relayed, got = channel(outbound, "lane", 1, False, 0), channel(consumer, "lane", 1,
                                                                      False, 0)
        arrived = []
        got.on("message", arrived.append)
        unit = SimpleNamespace(consumer_peers={}, data_stalled=set(),
                               emit=lambda record: records.append((len(log), record)))
        relay = media.DataRelay(unit, SimpleNamespace(id="dp1", label="lane"), received)
        relay.consumers["dc1"] = relayed
        caps = RTCSctpCapabilities(maxMessageSize=65536)
        for transport in (inbound, consumer):
            await transport.start(caps, 5000)
        for transport in (producer, outbound):
            await transport.start(caps, 5000)
        await until(lambda: all(t._association_state == t.State.ESTABLISHED
                                for t in (producer, inbound, outbound, consumer)))
        await asyncio.sleep(0.1)  # the set-up's last acknowledgements

        for i in range(5):
            log.clear()
            records.clear()
            message = b"command %d" % i
            send.send(message)
            await until(lambda: message in arrived and records)

            def first(name, kind):
                return next(k for k, (who, chunks) in enumerate(log)
                            if who == name and any(isinstance(c, kind) for c in chunks))
            relayed_at = first("unit out", DataChunk)
            acked_at = first("unit in", SackChunk)
            assert relayed_at < acked_at, [(who, chunks) for who, chunks in log]
            assert records[0][0] > relayed_at
            assert records[0][1]["delivered"] == 1 and records[0][1]["length"] == len(message)
        for transport in (producer, inbound, outbound, consumer):
            await transport.stop()

    asyncio.run(asyncio.wait_for(scenario(), 60))


class StepClock:
    def __init__(self):
        self.now = 50.0

    def __call__(self):
        return self.now


def run_bottleneck(bottleneck, clock, seconds, packet_bytes, every_s, start=0):
    """Offers a packet every `every_s` for `seconds`, taking what may leave after each step.
    Returns (time, packet number) of each packet that left, and the numbers dropped."""
    left, dropped = [], []
    steps = int(round(seconds / every_s))
    for k in range(steps):
        n = start + k
        if not bottleneck.offer(struct.pack("!I", n) + bytes(packet_bytes - 4)):
            dropped.append(n)
        left += [(clock.now, struct.unpack("!I", p[:4])[0]) for p in bottleneck.take()]
        clock.now += every_s
    return left, dropped


def test_bottleneck_holds_its_rate_and_its_queue_delay_grows_before_it_drops():
    clock = StepClock()
    b = media.Bottleneck(clock)
    b.set_rate(300_000)
    # 1,200-byte packets every 4 ms: 2.4 Mbit/s offered to a 300 kbit/s link.
    left, dropped = run_bottleneck(b, clock, 6.0, 1200, 0.004)
    assert dropped, "an overfull queue drops"
    # Past the start the link carries its rate, no more (one packet of slack either way).
    window = [t for t, _ in left if t >= 53.0]
    carried = len(window) * 1200 * 8 / (window[-1] - window[0])
    assert abs(carried - 300_000) < 0.02 * 300_000, carried
    # Order is kept, and the queue's delay rose to its bound before the first drop.
    numbers = [n for _, n in left]
    assert numbers == sorted(numbers)
    first_drop = dropped[0]
    assert b.max_delay_seen_s <= media.BOTTLENECK_QUEUE_S + 1e-9
    delays = [t - 50.0 - n * 0.004 for t, n in left]
    assert max(delays) > 0.9 * media.BOTTLENECK_QUEUE_S
    # The last packet taken before the first drop waited close to the bound: the wait a
    # packet would have is what decides, not a count of packets.
    before_drop = [d for (_, n), d in zip(left, delays) if n == first_drop - 1]
    assert before_drop and before_drop[0] > 0.9 * media.BOTTLENECK_QUEUE_S


def test_bottleneck_queue_is_bounded_by_bytes_and_by_time():
    cases = [
        # (queue bytes, queue ms): which bound holds first at 200 kbit/s with 1,000-byte packets
        (5_000, 10_000),   # bytes: 5 packets, 200 ms at the rate
        (1_000_000, 150),  # time: 150 ms, about 4 packets
    ]
    for queue_bytes, queue_ms in cases:
        clock = StepClock()
        b = media.Bottleneck(clock)
        b.set_rate(200_000, max_bytes=queue_bytes, max_delay_s=queue_ms / 1000)
        most_bytes = 0
        worst_wait = 0.0
        for k in range(2000):
            b.offer(bytes(1000))
            b.take()
            most_bytes = max(most_bytes, b.queued_bytes)
            worst_wait = max(worst_wait, b.queue_delay_s())
            clock.now += 0.001
        assert b.dropped > 1000, (queue_bytes, queue_ms)
        assert most_bytes <= queue_bytes, (queue_bytes, most_bytes)
        assert worst_wait <= queue_ms / 1000 + 0.001, (queue_ms, worst_wait)
        assert b.max_delay_seen_s <= queue_ms / 1000 + 0.001


def test_bottleneck_lift_drains_in_order_and_a_new_rate_holds():
    clock = StepClock()
    b = media.Bottleneck(clock)
    b.set_rate(100_000)
    left, dropped = run_bottleneck(b, clock, 1.0, 1000, 0.002)
    waiting = len(b.queue)
    assert waiting > 3
    # Lifted: everything waiting leaves at the next take, oldest first, then packets pass
    # at once.
    b.set_rate(None)
    assert b.wait_s() == 0.0
    drained = [struct.unpack("!I", p[:4])[0] for p in b.take()]
    assert drained == sorted(set(range(500)) - set(dropped) - {n for _, n in left})
    assert len(drained) == waiting
    assert b.queued_bytes == 0 and b.wait_s() is None
    after, dropped = run_bottleneck(b, clock, 0.5, 1000, 0.002, start=10_000)
    assert not dropped and [n for _, n in after] == list(range(10_000, 10_250))
    # Limited again at a higher rate: that rate holds.
    b.set_rate(400_000)
    left, _ = run_bottleneck(b, clock, 3.0, 1000, 0.002, start=20_000)
    window = [t for t, _ in left if t >= clock.now - 2.0]
    carried = len(window) * 1000 * 8 / (window[-1] - window[0])
    assert abs(carried - 400_000) < 0.02 * 400_000, carried


def test_bottleneck_refuses_settings_that_are_no_link():
    b = media.Bottleneck(StepClock())
    for rate, queue_bytes, queue_s in [(0, None, None), (-5, None, None),
                                       (float("inf"), None, None), (float("nan"), None, None),
                                       (1000, 100, None), (1000, None, 0)]:
        try:
            b.set_rate(rate, queue_bytes, queue_s)
        except ValueError:
            continue
        raise AssertionError((rate, queue_bytes, queue_s))
    assert b.rate_bps is None and b.max_bytes == media.BOTTLENECK_QUEUE_BYTES


def test_feedback_stamps_arrival_after_the_bottleneck_and_close_ends_its_timer():
    async def scenario():
        emitted = []
        transport = media.WebRtcTransport(
            SimpleNamespace(emit=emitted.append),
            SimpleNamespace(id="t1", peer=SimpleNamespace(id="p1")))
        transport.producers.append(SimpleNamespace(
            transport_cc_id=3, ssrc=1234, takes=lambda ssrc, pt, data: False))
        # 100 kbit/s, 1,000-byte packets: one every 80 ms once the first bucketful is gone.
        stamped = {}  # transport-wide number -> when the feedback writer stamped it
        record = transport.feedback.on_packet

        def on_packet(sequence):
            stamped[sequence] = time.monotonic()
            record(sequence)
        transport.feedback.on_packet = on_packet
        transport.set_bottleneck(100_000)
        sent_at = time.monotonic()
        for seq in range(6):
            await transport.on_rtp(rtp_packet(seq, 1234, [(3, struct.pack("!H", seq))],
                                              bytes(1000 - 20)))
        await until(lambda: len(stamped) == 6, timeout=5)
        stamps = [stamped[s] - sent_at for s in range(6)]
        gaps = [b - a for a, b in zip(stamps, stamps[1:])]
        # The first leaves with the full bucket; each later one 80 ms after the one before.
        assert stamps[0] < 0.05, stamps
        for gap in gaps[1:]:
            assert 0.06 < gap < 0.2, gaps
        assert stamps[-1] > 0.3, stamps

        # Close with packets waiting: the release timer ends and nothing more leaves.
        for seq in range(6, 12):
            await transport.on_rtp(rtp_packet(seq, 1234, [(3, struct.pack("!H", seq))],
                                              bytes(1000 - 20)))
        assert transport.release_timer is not None
        await transport.close()
        assert transport.release_timer is None
        waiting = len(transport.bottleneck.queue)
        await asyncio.sleep(0.3)
        assert len(transport.bottleneck.queue) == waiting > 0
        assert len(stamped) == 12 - waiting

    asyncio.run(scenario())


def test_link_pipe_holds_its_rate_adds_its_delay_keeps_the_order_and_drops_at_the_tail():
    async def scenario():
        got = []
        start = time.monotonic()
        pipe = media.LinkPipe(lambda p: got.append((p, time.monotonic() - start)))
        pipe.offer(b"a")  # no link: at once
        assert got == [(b"a", got[0][1])] and got[0][1] < 0.05
        got.clear()
        # 80 kbit/s (10 kB/s), 50 ms each way, a buffer of 4 kB: of ten 1000-byte packets
        # the bucket's 1500 bytes let one go at once, four wait, the rest are dropped.
        pipe.set(80_000, 0.05, max_bytes=4000)
        for i in range(10):
            pipe.offer(bytes([i]) * 1000)
        await asyncio.sleep(0.7)
        order = [p[0] for p, _ in got]
        assert order == [0, 1, 2, 3, 4]
        assert 0.04 <= got[0][1] < 0.2  # the delay alone
        assert got[-1][1] >= 0.05 + 0.35  # four more at the rate, less the bucket's head start
        assert pipe.describe()["dropped"] == 5 and pipe.describe()["propagationMs"] == 50
        # Lifted: what comes passes at once again.
        pipe.set(None, 0.0)
        got.clear()
        pipe.offer(b"z")
        assert [p for p, _ in got] == [b"z"]
        with pytest.raises(ValueError):
            pipe.set(80_000, -1)
        pipe.close()
    run(scenario())


def test_link_command_thins_every_transport_of_a_peer_named_by_id_or_name():
    async def scenario(s):
        alice = await Client.connect(s, "alice")
        t = await alice.request("createWebRtcTransport", {"producing": True, "consuming": False})
        [link] = s.command('link alice 500 80 {"queueMs": 300}')["link"]
        assert link["transport"] == t["id"]
        for way in ("in", "out"):
            assert (link[way]["rateKbps"], link[way]["propagationMs"], link[way]["queueMsMax"]) == (
                500, 80, 300)
        [off] = s.command("link alice off")["link"]
        assert off["in"]["rateKbps"] is None and off["out"]["propagationMs"] == 0
        for bad in ("link", "link alice", "link nobody 500", "link alice 0 80",
                    "link alice 500 -80", "link name:nobody 500", "link alice 500 80 [1]"):
            with pytest.raises(RuntimeError):
                s.command(bad)
    with StandIn("--media") as s:
        run(scenario(s))


def test_bottleneck_command_limits_lifts_and_reports_each_transport_of_a_peer():
    async def scenario(s):
        alice = await Client.connect(s, "alice")
        t = await alice.request("createWebRtcTransport", {"producing": True, "consuming": False})
        # Every transport starts with the command line's limit.
        [start] = s.command("bottleneck alice")["bottleneck"]
        assert start["transport"] == t["id"] and start["rateKbps"] == 800
        [limited] = s.command('bottleneck alice 300 {"queueMs": 200, "queueBytes": 20000}')[
            "bottleneck"]
        assert (limited["rateKbps"], limited["queueMsMax"], limited["queueBytesMax"]) == (
            300, 200, 20000)
        assert limited["queuedPackets"] == 0 and limited["dropped"] == 0
        [lifted] = s.command("bottleneck alice off")["bottleneck"]
        assert lifted["rateKbps"] is None and lifted["queueMsMax"] == 200
        for bad in ("bottleneck", "bottleneck nobody 300", "bottleneck alice 0",
                    "bottleneck alice -3", "bottleneck alice nan", "bottleneck alice fast",
                    'bottleneck alice 300 {"queueMs": 0}', 'bottleneck alice 300 [1]',
                    'bottleneck alice 300 {"queueBytes": "big"}'):
            with pytest.raises(RuntimeError):
                s.command(bad)
        assert s.command("bottleneck alice")["bottleneck"][0]["rateKbps"] is None
    with StandIn("--media", "--bottleneck", "800") as s:
        run(scenario(s))
    with StandIn("--bottleneck", "300") as s:
        with pytest.raises(RuntimeError):
            s.command("bottleneck alice 300")
