"""Self-tests of the stand-in's repair of lost video: its packet cache, the answers to a
consumer's NACK (RTX or the packet again), the NACKs it sends the producer for packets
lost on the way in, and the RTX parameters a consumer gets. The relays run on stub
transports that keep what is sent; NACKs and RTX packets are built and read here by
hand, and NACKs also read back with aiortc's own parser."""
import asyncio
import os
import struct
import sys
from types import SimpleNamespace

from aiortc.rtp import RtcpPacket

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media  # noqa: E402
import room  # noqa: E402

PRODUCER_SSRC = 0x11111111
PRODUCER_RTX_SSRC = 0x22222222
CONSUMER_SSRC = 0x33333333
CONSUMER_RTX_SSRC = 0x44444444
VP8 = 96
RTX = 97
MID_ID = 1


class StubTransport:
    """Keeps every packet sent on it."""

    def __init__(self):
        self.sent = []
        self.producers = []

    async def send_rtp(self, data):
        self.sent.append(bytes(data))
        return True


class Clock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


def rtp(seq, payload, ssrc=PRODUCER_SSRC, pt=VP8, marker=False, mid=b"0", padding=0):
    ext = media.build_extensions([(MID_ID, mid), (7, bytes(range(8)))])
    first = 0x80 | 0x10 | (0x20 if padding else 0)
    body = payload + (bytes(padding - 1) + bytes([padding]) if padding else b"")
    return struct.pack("!BBHII", first, (0x80 if marker else 0) | pt, seq,
                       90000 + 3000 * seq, ssrc) + ext + body


def rtx_from_producer(seq, rtx_seq, payload, mid=b"0"):
    """The producer's retransmission of packet `seq`, as RFC 4588 lays it out."""
    ext = media.build_extensions([(MID_ID, mid), (7, bytes(range(8)))])
    return struct.pack("!BBHII", 0x90, 120, rtx_seq, 90000 + 3000 * seq,
                       PRODUCER_RTX_SSRC) + ext + struct.pack("!H", seq) + payload


def header(packet):
    first, second, seq, ts, ssrc = struct.unpack("!BBHII", packet[:12])
    return SimpleNamespace(padding=bool(first & 0x20), marker=bool(second & 0x80),
                           pt=second & 0x7F, seq=seq, ts=ts, ssrc=ssrc)


def payload_of(packet):
    start, end = media.payload_bounds(packet)
    return packet[start:end]


def nack(seqs, media_ssrc=CONSUMER_SSRC):
    return media.generic_nack(7, media_ssrc, seqs)


def make_relays(producer_rtx=True, consumer_rtx=True):
    encoding = {"ssrc": PRODUCER_SSRC}
    if producer_rtx:
        encoding["rtx"] = {"ssrc": PRODUCER_RTX_SSRC}
    producer = SimpleNamespace(id="prod", kind="video", rtp_parameters={
        "mid": "0", "codecs": [{"mimeType": "video/VP8", "payloadType": VP8,
                                "clockRate": 90000}],
        "headerExtensions": [{"uri": media.MID_URI, "id": MID_ID}],
        "encodings": [encoding]})
    up = StubTransport()
    events = []
    relay = media.ProducerRelay(SimpleNamespace(emit=events.append), producer, up)
    up.producers.append(relay)
    consumer_encoding = {"ssrc": CONSUMER_SSRC}
    codecs = [{"mimeType": "video/VP8", "payloadType": VP8, "clockRate": 90000}]
    if consumer_rtx:
        consumer_encoding["rtx"] = {"ssrc": CONSUMER_RTX_SSRC}
        codecs.append({"mimeType": "video/rtx", "payloadType": RTX, "clockRate": 90000,
                       "parameters": {"apt": VP8}})
    down = StubTransport()
    consumer = SimpleNamespace(id="cons", paused=False, peer=SimpleNamespace(id="p2"),
                               rtp_parameters={"mid": "5", "codecs": codecs,
                                               "encodings": [consumer_encoding]})
    consumer_relay = media.ConsumerRelay(consumer, down, relay)
    relay.consumers.append(consumer_relay)
    return relay, consumer_relay, up, down


async def through_transport(consumer_relay, packet):
    """The NACK as the consumer's transport hands it on: parsed by aiortc from its bytes
    (which leaves numbers past the wrap unwrapped)."""
    stub = SimpleNamespace(consumers={consumer_relay.ssrc: consumer_relay})
    for parsed in RtcpPacket.parse(packet):
        await media.WebRtcTransport.on_rtcp(stub, parsed)


def test_rtx_wrap_and_unwrap_follow_the_rfc_layout():
    original = rtp(0xFFFE, b"frame-bytes", marker=True, padding=4)
    wrapped = media.rtx_wrap(original, RTX, CONSUMER_RTX_SSRC, 0x1_0005)
    h = header(wrapped)
    assert (h.pt, h.seq, h.ssrc, h.marker, h.padding) == (RTX, 5, CONSUMER_RTX_SSRC, True, False)
    assert h.ts == header(original).ts
    assert payload_of(wrapped) == struct.pack("!H", 0xFFFE) + b"frame-bytes"
    assert media.parse_extensions(wrapped)[2] == media.parse_extensions(original)[2]
    back = media.rtx_unwrap(wrapped, VP8, PRODUCER_SSRC)
    assert back == rtp(0xFFFE, b"frame-bytes", marker=True)
    # Malformed retransmissions are refused, not raised on.
    assert media.rtx_unwrap(wrapped[:-len(b"frame-bytes") - 1], VP8, 1) is None
    bad_padding = bytearray(rtp(1, b"ab", padding=2))
    bad_padding[-1] = 200
    assert media.rtx_wrap(bytes(bad_padding), RTX, 1, 1) is None
    assert media.rtx_unwrap(bytes(bad_padding), VP8, 1) is None
    assert media.rtx_unwrap(b"\x90" + bytes(11), VP8, 1) is None  # extension past the end


def test_generic_nack_reads_back_with_aiortc_across_the_wrap():
    cases = [[5], [5, 6, 21], [5, 22], [65534, 65535, 0, 3], list(range(100, 140, 3))]
    for seqs in cases:
        packet = media.generic_nack(9, 10, seqs)
        [parsed] = RtcpPacket.parse(packet)
        assert (parsed.fmt, parsed.ssrc, parsed.media_ssrc) == (1, 9, 10)
        assert sorted(s & 0xFFFF for s in parsed.lost) == sorted(seqs), seqs


def test_cache_stays_within_its_byte_bound_and_age():
    clock = Clock()
    cache = media.PacketCache(max_bytes=10_000, max_age_s=1.0, clock=clock)
    sizes = [300, 1200, 50, 999, 1500, 700]
    for i in range(500):
        cache.put((65000 + i) & 0xFFFF, bytes(sizes[i % len(sizes)]))
        assert cache.bytes <= 10_000
        assert cache.bytes == sum(len(d) for _, d in cache.packets.values())
        clock.now += 0.001
    newest = (65000 + 499) & 0xFFFF
    assert cache.get(newest) is not None and cache.get(65000) is None  # oldest went first
    kept = list(cache.packets)
    assert kept == [(newest - len(kept) + 1 + k) & 0xFFFF for k in range(len(kept))]
    cache.put(1, bytes(10_001))  # larger than the whole bound: not kept
    assert cache.get(1) is None and cache.bytes <= 10_000
    clock.now += 1.5
    assert cache.get(newest) is None and cache.bytes == 0 and not cache.spans(newest)


def test_nack_for_a_kept_packet_is_answered_on_the_consumers_rtx_stream():
    async def body():
        relay, consumer, up, down = make_relays()
        for seq in (65534, 65535, 0, 1):
            await relay.forward(rtp(seq, b"p%d" % seq))
        first = list(down.sent)
        down.sent.clear()
        await through_transport(consumer, nack([65535, 1]))
        assert [header(p).seq for p in first] == [65534, 65535, 0, 1]
        assert len(down.sent) == 2 and up.sent == []
        for sent, seq in zip(down.sent, (65535, 1)):
            h = header(sent)
            assert (h.pt, h.ssrc) == (RTX, CONSUMER_RTX_SSRC)
            assert payload_of(sent) == struct.pack("!H", seq) + b"p%d" % seq
            assert (MID_ID, b"5") in media.parse_extensions(sent)[2]  # the consumer's mid
            # Unwrapped, it is exactly what the consumer got the first time.
            assert media.rtx_unwrap(sent, VP8, CONSUMER_SSRC) == first[[65534, 65535, 0, 1]
                                                                       .index(seq)]
        assert header(down.sent[1]).seq == (header(down.sent[0]).seq + 1) & 0xFFFF
        assert consumer.repairs == 2
    asyncio.run(body())


def test_a_consumer_without_rtx_gets_the_packet_again():
    async def body():
        relay, consumer, _, down = make_relays(consumer_rtx=False)
        for seq in range(10, 14):
            await relay.forward(rtp(seq, b"x" * seq))
        first = list(down.sent)
        await through_transport(consumer, nack([12]))
        assert down.sent[4:] == [first[2]]
    asyncio.run(body())


def test_nacks_for_unknown_ssrcs_expired_or_foreign_packets_go_unanswered():
    async def body():
        relay, consumer, up, down = make_relays()
        clock = Clock()
        relay.cache = media.PacketCache(clock=clock)
        for seq in range(100, 110):
            await relay.forward(rtp(seq, b"payload"))
        down.sent.clear()
        await through_transport(consumer, nack([105], media_ssrc=CONSUMER_SSRC + 1))
        await through_transport(consumer, nack([105], media_ssrc=PRODUCER_SSRC))
        await through_transport(consumer, nack([50, 99, 110, 40000]))  # outside the window
        assert down.sent == [] and up.sent == []
        assert relay.unanswered == 4
        clock.now += media.REPAIR_WINDOW_S + 0.1
        await through_transport(consumer, nack([105]))
        assert down.sent == [] and up.sent == []
        consumer.consumer.paused = True
        await relay.forward(rtp(110, b"payload"))
        await through_transport(consumer, nack([110]))
        assert down.sent == []
    asyncio.run(body())


def test_a_packet_lost_on_the_way_in_is_asked_of_the_producer_and_passed_on():
    async def body():
        relay, consumer, up, down = make_relays()
        for seq in (65533, 65534, 1, 2):  # 65535 and 0 never arrived
            await relay.forward(rtp(seq, b"p%d" % seq))
        down.sent.clear()
        await through_transport(consumer, nack([65535, 0]))
        assert down.sent == []
        [upstream] = [RtcpPacket.parse(p) for p in up.sent]
        assert len(upstream) == 1 and upstream[0].media_ssrc == PRODUCER_SSRC
        assert sorted(s & 0xFFFF for s in upstream[0].lost) == [0, 65535]
        # The producer repairs one of them: the consumer gets it on its RTX stream, and the
        # stand-in keeps it for the next consumer who asks.
        await relay.forward(rtx_from_producer(0, 777, b"p0"))
        [sent] = down.sent
        assert (header(sent).ssrc, header(sent).pt) == (CONSUMER_RTX_SSRC, RTX)
        assert payload_of(sent) == struct.pack("!H", 0) + b"p0"
        assert media.rtx_unwrap(sent, VP8, PRODUCER_SSRC)[12:] == \
            media.rewrite_rtp(rtp(0, b"p0"), PRODUCER_SSRC, MID_ID, "5")[12:]
        assert relay.cache.get(0) == rtp(0, b"p0")
        assert relay.repairs_in == 1 and relay.packets == 4  # repairs are no new media
        # The other one follows; a repair nobody awaits is kept but not sent; a malformed
        # one is dropped.
        await relay.forward(rtx_from_producer(65535, 778, b"p65535"))
        assert len(down.sent) == 2 and payload_of(down.sent[1])[2:] == b"p65535"
        assert relay.awaited == {}
        await relay.forward(rtx_from_producer(1, 779, b"again"))
        await relay.forward(rtx_from_producer(3, 780, b"")[:-2])
        assert len(down.sent) == 2 and relay.cache.get(1) is not None
        assert relay.cache.get(3) is None
    asyncio.run(body())


def test_without_a_producer_rtx_stream_nothing_is_asked_upstream():
    async def body():
        relay, consumer, up, down = make_relays(producer_rtx=False)
        for seq in (1, 3):
            await relay.forward(rtp(seq, b"p"))
        await through_transport(consumer, nack([2]))
        assert up.sent == [] and relay.unanswered == 1
    asyncio.run(body())


def test_a_flood_of_nacks_keeps_the_awaited_set_bounded():
    async def body():
        relay, consumer, up, _ = make_relays()
        await relay.forward(rtp(0, b"p"))
        await relay.forward(rtp(30000, b"p"))
        for start in range(1, 30000, 17 * 50):
            await relay.on_nack(consumer, range(start, min(start + 17 * 50, 30000)))
        assert len(relay.awaited) <= media.REPAIR_AWAITED_MAX
        assert all(len(RtcpPacket.parse(p)) == 1 for p in up.sent)
    asyncio.run(body())


def test_consumers_of_video_get_an_rtx_stream_on_a_free_payload_type():
    peer = SimpleNamespace(id="p1")
    cases = [
        # (producer codecs, kind, expected RTX codecs as (payload type, apt))
        ([{"mimeType": "video/VP8", "payloadType": 96, "clockRate": 90000}], "video",
         [(97, 96)]),
        ([{"mimeType": "video/VP8", "payloadType": 97, "clockRate": 90000},
          {"mimeType": "video/H264", "payloadType": 96, "clockRate": 90000}], "video",
         [(98, 97), (99, 96)]),
        ([{"mimeType": "video/VP8", "payloadType": 100, "clockRate": 90000},
          {"mimeType": "video/rtx", "payloadType": 101, "clockRate": 90000,
           "parameters": {"apt": 100}}], "video", [(101, 100)]),
        ([{"mimeType": "video/VP8", "payloadType": 96, "clockRate": 90000,
           "parameters": ["not", "a", "map"]}], "video", [(97, 96)]),
        ([{"mimeType": "audio/opus", "payloadType": 111, "clockRate": 48000}], "audio", []),
        ([], "video", []),
    ]
    for codecs, kind, expected in cases:
        producer = SimpleNamespace(peer=peer, kind=kind, rtp_parameters={
            "codecs": codecs, "encodings": [{"ssrc": 5}]})
        params = room.consumer_rtp_parameters(producer, 3)
        rtx = [(c["payloadType"], c["parameters"]["apt"]) for c in params["codecs"]
               if room.is_rtx(c)]
        assert rtx == expected, codecs
        encoding = params["encodings"][0]
        assert ("rtx" in encoding) == bool(expected)
        if expected:
            assert encoding["rtx"]["ssrc"] != encoding["ssrc"]
            relay = media.ConsumerRelay(SimpleNamespace(rtp_parameters=params), None, None)
            assert relay.rtx_payload_types == {apt: pt for pt, apt in expected}
