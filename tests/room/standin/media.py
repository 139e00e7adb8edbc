"""The forwarding side of the stand-in, on aiortc's ORTC objects.

Each WebRTC transport is an RTCIceGatherer/RTCIceTransport pair (ICE lite, host
candidates on 127.0.0.1 only), an RTCDtlsTransport and an RTCSctpTransport. Media is
relayed as RTP packets: aiortc's RTCRtpReceiver and RTCRtpSender work on decoded frames
(they would decode and encode VP8 again and drop header extensions they do not know, such
as abs-capture-time), so the relay takes the packets where those two objects would get
them, from the DTLS transport, and hands them on to the consumers' DTLS transports with
the consumer's SSRC and mid; everything else of the packet (payload type, timestamps,
sequence numbers, abs-capture-time and the other extensions, payload) stays as it came.
Data-channel messages are relayed between negotiated RTCDataChannels.

Like a forwarding unit, each transport answers the transport-wide sequence numbers of the
packets it receives with transport-wide congestion-control feedback (RTPFB, format 15)
about every 50 ms, so that the sender can estimate what the path carries.

Lost packets are repaired the same way. Each producer's newest packets are kept (at most
REPAIR_WINDOW_S old and REPAIR_CACHE_BYTES in all); a generic NACK (RTPFB, format 1)
from a consumer is answered from there, on the consumer's RTX stream (its SSRC and
payload type, the original sequence number ahead of the payload) or, for a consumer with
no RTX, as the packet itself once more. A packet the unit never got (lost on the way in)
is asked of the producer with a NACK of its own, when the producer announced an RTX
stream; its repair is unwrapped, kept, and sent on to the consumers that asked for it.
NACKs for other SSRCs, and for packets older than what is kept, are not answered.

A transport can be given a bottleneck in front of everything it does with the RTP it
receives (the `bottleneck` command): a token bucket with a queue bounded by bytes and by
waiting time, as a narrow link with a buffer would be. Packets wait there before their
arrival is stamped for the feedback, so that the sender sees the queue's delay grow
before it sees loss.
"""
import asyncio
from collections import OrderedDict, deque
import secrets
import struct
import time

from aioice import Candidate, Connection
from aioice.ice import CandidatePair
from aiortc import (RTCCertificate, RTCDataChannel, RTCDataChannelParameters,
                    RTCDtlsFingerprint, RTCDtlsParameters, RTCDtlsTransport,
                    RTCIceGatherer, RTCIceParameters, RTCIceTransport,
                    RTCSctpCapabilities, RTCSctpTransport)
from aiortc.rtcsctptransport import (SCTP_DATA_FIRST_FRAG, SCTP_DATA_LAST_FRAG,
                                     SCTP_DATA_UNORDERED, AbortChunk, InboundStream,
                                     tsn_minus_one, tsn_plus_one, uint16_add, uint16_gt,
                                     uint32_gt, uint32_gte)
from aiortc.rtp import (RTCP_PSFB_PLI, RTCP_RTPFB_NACK, RtcpPacket, RtcpPsfbPacket,
                        RtcpRtpfbPacket)

MID_URI = "urn:ietf:params:rtp-hdrext:sdes:mid"
ABS_CAPTURE_TIME_URI = "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time"
TRANSPORT_CC_URI = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"
RID_URI = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id"
REPAIRED_RID_URI = "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id"
FEEDBACK_INTERVAL_S = 0.05
FEEDBACK_MAX_PACKETS = 2000
RTCP_PSFB_FIR = 4
SCTP_PORT = 5000
REPAIR_WINDOW_S = 1.0
REPAIR_CACHE_BYTES = 1 << 20  # per producer
REPAIR_AWAITED_MAX = 1024  # packets asked of one producer and not yet repaired
MAX_MESSAGE_SIZE = 262144
BOTTLENECK_QUEUE_BYTES = 256 * 1024  # the most a bottleneck holds waiting
BOTTLENECK_QUEUE_S = 0.5  # the longest a packet may wait there; later ones are dropped
BOTTLENECK_BURST_S = 0.01  # the token bucket's depth, in time at its rate
BOTTLENECK_BURST_MIN_BYTES = 1500  # at least one full packet


class LoopbackConnection(Connection):
    """An ICE agent whose only host candidate is on 127.0.0.1."""

    async def gather_candidates(self):
        if not self._local_candidates_start:
            self._local_candidates_start = True
            for component in sorted(self._components):
                self._local_candidates += await self.get_component_candidates(
                    component=component, addresses=["127.0.0.1"])
            self._local_candidates_end = True


class LiteConnection(LoopbackConnection):
    """ICE lite in the controlled role: answers the peer's checks, learns its address
    from them, takes the pair it nominates and sends no checks of its own (the peer's
    password is never known here)."""

    def __init__(self):
        super().__init__(ice_controlling=False)
        self._early_checks_done = True
        self.nominated = asyncio.Event()
        # The link to the peer, each way (the `link` command): every packet after ICE's own
        # (DTLS, SCTP, RTP and RTCP, on the one component of a bundled transport).
        self.inbound = LinkPipe(lambda data: Connection.data_received(self, data, 1))
        self.outbound = LinkPipe(self.send_now)

    def data_received(self, data, component):
        self.inbound.offer(data)

    async def sendto(self, data, component):
        if not self.outbound.active():
            await super().sendto(data, component)
        else:
            self.outbound.offer(data)

    def send_now(self, data):
        async def send():
            try:
                await Connection.sendto(self, data, 1)
            except ConnectionError:
                pass  # the pair went away while the packet was on the link

        asyncio.ensure_future(send())

    def check_incoming(self, message, addr, protocol):
        component = protocol.local_candidate.component
        remote = None
        for candidate in self._remote_candidates:
            if (candidate.host, candidate.port) == addr:
                remote = candidate
        if remote is None:
            remote = Candidate(foundation=secrets.token_hex(4), component=component,
                               transport="udp",
                               priority=message.attributes.get("PRIORITY", 0),
                               host=addr[0], port=addr[1], type="prflx")
            self._remote_candidates.append(remote)
        pair = self._find_pair(protocol, remote)
        if pair is None:
            pair = CandidatePair(protocol, remote)
            self._check_list.append(pair)
        pair.state = CandidatePair.State.SUCCEEDED
        if "USE-CANDIDATE" in message.attributes:
            pair.nominated = True
            self._nominated[component] = pair
            self.nominated.set()

    async def connect(self):
        await self.nominated.wait()


class RelayDtlsTransport(RTCDtlsTransport):
    """Hands decrypted RTP and RTCP to the owning transport instead of aiortc's router."""

    def __init__(self, ice, certificates, owner):
        super().__init__(ice, certificates)
        self.owner = owner

    async def _handle_rtp_data(self, data, arrival_time_ms):
        await self.owner.on_rtp(data)

    async def _handle_rtcp_data(self, data):
        try:
            packets = RtcpPacket.parse(data)
        except ValueError:
            return
        for packet in packets:
            await self.owner.on_rtcp(packet)


class StandinInboundStream(InboundStream):
    """aiortc 1.4's reassembly of one stream, with two differences.

    A complete unordered message is delivered at once, wherever it lies: aiortc 1.4 skips
    the chunk that follows an incomplete unordered message, so a complete one right behind
    it waits for a later message to be delivered, or is dropped with the incomplete one.

    A FORWARD TSN drops only the messages it skips: those with a fragment missing at or
    below its cumulative TSN (a message's fragments carry consecutive TSNs). aiortc 1.4
    drops every chunk up to that TSN, received fragments of a reliable message included when
    the sender's point passed them because the peer acknowledged them in a gap: that message
    never completes and its ordered stream waits for good."""

    def pop_messages(self):
        while True:
            found = self._next_complete()
            if found is None:
                return
            start, end = found
            chunks = self.reassembly[start:end + 1]
            del self.reassembly[start:end + 1]
            first = chunks[0]
            if (not first.flags & SCTP_DATA_UNORDERED
                    and first.stream_seq == self.sequence_number):
                self.sequence_number = uint16_add(self.sequence_number, 1)
            yield (first.stream_id, first.protocol, b"".join(c.user_data for c in chunks))

    def _next_complete(self):
        """Positions (first, last) of the next message to deliver: a complete unordered
        one, or the ordered one whose turn it is (or had been, before a FORWARD TSN passed
        it), when complete."""
        for start, chunk in enumerate(self.reassembly):
            if not chunk.flags & SCTP_DATA_FIRST_FRAG:
                continue
            if (not chunk.flags & SCTP_DATA_UNORDERED
                    and uint16_gt(chunk.stream_seq, self.sequence_number)):
                continue
            end = self._last_fragment(start)
            if end is not None:
                return start, end
        return None

    def _last_fragment(self, start):
        expected = self.reassembly[start].tsn
        for pos in range(start, len(self.reassembly)):
            chunk = self.reassembly[pos]
            if chunk.tsn != expected or (pos > start and chunk.flags & SCTP_DATA_FIRST_FRAG):
                return None
            if chunk.flags & SCTP_DATA_LAST_FRAG:
                return pos
            expected = tsn_plus_one(expected)
        return None

    def prune_chunks(self, tsn):
        """Drops the incomplete messages with a fragment missing at or below `tsn`; returns
        the bytes dropped."""
        groups = []  # runs of consecutive TSNs of one message each
        for chunk in self.reassembly:
            last = groups[-1][-1] if groups else None
            if (last is None or chunk.tsn != tsn_plus_one(last.tsn)
                    or chunk.flags & SCTP_DATA_FIRST_FRAG or last.flags & SCTP_DATA_LAST_FRAG):
                groups.append([chunk])
            else:
                groups[-1].append(chunk)
        kept, size = [], 0
        for group in groups:
            first, last = group[0], group[-1]
            skipped = ((not first.flags & SCTP_DATA_FIRST_FRAG
                        and uint32_gte(tsn, tsn_minus_one(first.tsn)))
                       or (not last.flags & SCTP_DATA_LAST_FRAG and uint32_gt(tsn, last.tsn)))
            if skipped:
                size += sum(len(c.user_data) for c in group)
            else:
                kept.extend(group)
        self.reassembly = kept
        return size


class RoleSctpTransport(RTCSctpTransport):
    """The DTLS client opens the SCTP association (aiortc would decide by ICE role, and
    the ICE-lite side is always controlled).

    It also sends its FORWARD TSN again whenever the retransmission timer expires while
    the peer has not acknowledged up to it. aiortc 1.4 sends a FORWARD TSN once, when it
    drops abandoned messages from the head of its sent queue: when that one packet is lost
    (a path cut while messages of an unreliable channel are in flight), the peer never
    learns to skip their TSNs, its cumulative acknowledgement stays below them for good, and
    every message after them is retransmitted every second and never delivered.

    Messages it relays leave before the acknowledgement of the packet that brought them:
    aiortc acknowledges every packet at once, in the same step that delivers its messages,
    while the relayed copies wait for a step of their own on the consumers' associations.

    When abandoned messages leave the head of its sent queue, aiortc 1.4 forgets to take
    them out of its flight size; with nothing left in flight no SACK comes to correct it, the
    leaked flight size fills the congestion window and the association sends nothing again
    while every state says established (seen after 60 s of 30 % loss: nothing sent, flight
    size 1817, congestion window 1200, no retransmission timer running, hundreds of relayed
    messages queued; the leader never heard the robot again). It leaks the same way when
    its retransmission timer resends a chunk the peer had already acknowledged in a gap
    block: the chunk is counted in flight again and, still marked acknowledged, never taken
    out when the cumulative acknowledgement covers it (seen: flight size 1200, an empty sent
    queue, nothing sent again). The flight size is counted again from the sent queue after
    every acknowledgement and retransmission timeout.

    A message of an unreliable channel larger than one chunk (a robot's state frame of 1315
    bytes) may be abandoned when only its first fragments have been sent. aiortc 1.4
    abandons the fragments in its sent queue and still sends the rest from its outbound
    queue later: the peer gets the end of a message whose start it was told to skip, which
    usrsctp (the engine's SCTP) takes for a protocol violation and aborts the association
    ("Reass 30000007,CI:ffffffff,...": after 60 s of 30 % loss, a recorder's receive path
    gone for good). The unsent fragments of an abandoned message are abandoned with it.

    On a FORWARD TSN, aiortc 1.4 advances its cumulative TSN over the skipped TSNs and then
    over every TSN received beyond them, and drops from every stream's reassembly the chunks
    up to that second point: received fragments of a reliable message whose last fragment
    is still missing go with them, and that ordered stream waits for good for a message it
    can no longer complete (a robot's 5 kB statistics frame, fragmented: the stand-in's
    copy of the robot's reliable lane stalled, hundreds of messages held). Only the
    messages the FORWARD TSN skips are dropped (StandinInboundStream), and every message
    complete after it is delivered.

    A FORWARD TSN not yet acknowledged is sent again at every retransmission timeout: the
    timer is kept running for it even when an acknowledgement empties the sent queue."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._last_forward_tsn = None
        # Called once with why, when the association ends (the transport reports it).
        self.on_closed = None
        self._closed_why = None

    async def _receive_chunk(self, chunk):
        if isinstance(chunk, AbortChunk) and self._closed_why is None:
            # The peer's error causes (code, and the text some stacks add) say why.
            self._closed_why = "aborted by the peer: " + "; ".join(
                "cause %d %s" % (code, value[:120].decode("ascii", "replace"))
                for code, value in chunk.params)
        await super()._receive_chunk(chunk)

    def _set_state(self, state):
        closing = state == self.State.CLOSED and self._association_state != self.State.CLOSED
        super()._set_state(state)
        if closing and self.on_closed is not None:
            self.on_closed(self._closed_why or "closed by this side")

    @property
    def is_server(self):
        return self.transport._role == "server"

    def _abandon_unsent_fragments(self):
        # The sent queue ends with a fragment of an abandoned message that is not its last:
        # the rest of it heads the outbound queue (TSNs are given in order when a message
        # is queued). Those fragments go to the sent queue abandoned, never sent, so the
        # FORWARD TSN covers them.
        while (self._sent_queue and self._outbound_queue and self._sent_queue[-1]._abandoned
               and not self._sent_queue[-1].flags & SCTP_DATA_LAST_FRAG):
            chunk = self._outbound_queue.popleft()
            chunk._abandoned = True
            chunk._retransmit = False
            self._sent_queue.append(chunk)

    def _update_advanced_peer_ack_point(self):
        self._abandon_unsent_fragments()
        head = self._sent_queue[0] if self._sent_queue else None
        super()._update_advanced_peer_ack_point()
        if self._forward_tsn_chunk is not None:
            self._last_forward_tsn = self._forward_tsn_chunk
        # What is in flight is what the sent queue still holds unacknowledged and not marked
        # for retransmission or abandoned, counted again after every acknowledgement and
        # retransmission timeout (both end here).
        self._flight_size = sum(c._book_size for c in self._sent_queue
                                if not (c._acked or c._retransmit or c._abandoned))


    def _get_inbound_stream(self, stream_id):
        if stream_id not in self._inbound_streams:
            self._inbound_streams[stream_id] = StandinInboundStream()
        return self._inbound_streams[stream_id]

    async def _receive_sack_chunk(self, chunk):
        await super()._receive_sack_chunk(chunk)
        # An acknowledgement that empties the sent queue stops the timer; a FORWARD TSN the
        # peer has not acknowledged yet keeps it running, so that it goes again if lost.
        last = self._last_forward_tsn
        if (last is not None and self._t3_handle is None
                and self._association_state == self.State.ESTABLISHED
                and uint32_gt(last.cumulative_tsn, self._last_sacked_tsn)):
            self._t3_start()

    async def _receive_forward_tsn_chunk(self, chunk):
        # aiortc 1.4's handling, but the reassembly is pruned up to the FORWARD TSN's own
        # cumulative TSN, not up to the point reached over TSNs received beyond it, of the
        # messages it skips only; then every stream delivers what is complete.
        self._sack_needed = True
        if uint32_gte(self._last_received_tsn, chunk.cumulative_tsn):
            return  # a duplicate

        def is_obsolete(x):
            return uint32_gt(x, self._last_received_tsn)

        self._last_received_tsn = chunk.cumulative_tsn
        self._sack_misordered = set(filter(is_obsolete, self._sack_misordered))
        for tsn in sorted(self._sack_misordered):
            if tsn == tsn_plus_one(self._last_received_tsn):
                self._last_received_tsn = tsn
            else:
                break
        self._sack_duplicates = list(filter(is_obsolete, self._sack_duplicates))
        self._sack_misordered = set(filter(is_obsolete, self._sack_misordered))

        for stream_id, stream_seq in chunk.streams:
            inbound_stream = self._get_inbound_stream(stream_id)
            if uint16_gt(uint16_add(stream_seq, 1), inbound_stream.sequence_number):
                inbound_stream.sequence_number = uint16_add(stream_seq, 1)

        for inbound_stream in list(self._inbound_streams.values()):
            self._advertised_rwnd += inbound_stream.prune_chunks(chunk.cumulative_tsn)
        for inbound_stream in list(self._inbound_streams.values()):
            for message in inbound_stream.pop_messages():
                self._advertised_rwnd += len(message[2])
                await self._receive(*message)

    async def _send_sack(self):
        # One turn of the loop first: the sends the delivered messages scheduled (relays to
        # other associations, answers on this one) go out ahead of the acknowledgement.
        # Nothing else reads this association's input meanwhile, so the SACK still
        # describes everything received so far; one closed meanwhile sends none.
        await asyncio.sleep(0)
        if self._association_state != self.State.CLOSED:
            await super()._send_sack()

    def _t3_expired(self):
        # The base marks chunks for retransmission and schedules a transmission, which
        # sends a pending FORWARD TSN first.
        super()._t3_expired()
        last = self._last_forward_tsn
        if (self._forward_tsn_chunk is None and last is not None
                and uint32_gt(last.cumulative_tsn, self._last_sacked_tsn)):
            self._forward_tsn_chunk = last


def parse_extensions(data):
    """(header length, profile, [(id, value)], extension end) of an RTP packet."""
    cc = data[0] & 0x0F
    start = 12 + 4 * cc
    if not data[0] & 0x10 or len(data) < start + 4:
        return start, None, [], start
    profile, words = struct.unpack("!HH", data[start:start + 4])
    body = data[start + 4:start + 4 + 4 * words]
    items = []
    i = 0
    if profile == 0xBEDE:
        while i < len(body):
            b = body[i]
            if b == 0:
                i += 1
                continue
            ext_id, length = b >> 4, (b & 0x0F) + 1
            if ext_id == 15:
                break
            items.append((ext_id, bytes(body[i + 1:i + 1 + length])))
            i += 1 + length
    elif profile & 0xFFF0 == 0x1000:
        while i + 1 < len(body):
            ext_id = body[i]
            if ext_id == 0:
                i += 1
                continue
            length = body[i + 1]
            items.append((ext_id, bytes(body[i + 2:i + 2 + length])))
            i += 2 + length
    return start, profile, items, start + 4 + 4 * words


def build_extensions(items):
    if not items:
        return b""
    one_byte = all(1 <= i <= 14 and 1 <= len(v) <= 16 for i, v in items)
    if one_byte:
        body = b"".join(bytes([(i << 4) | (len(v) - 1)]) + v for i, v in items)
        profile = 0xBEDE
    else:
        body = b"".join(bytes([i, len(v)]) + v for i, v in items)
        profile = 0x1000
    body += b"\x00" * (-len(body) % 4)
    return struct.pack("!HH", profile, len(body) // 4) + body


def rewrite_rtp(data, ssrc, mid_id, mid):
    """The packet with another SSRC and, when it carries one, another mid value."""
    start, profile, items, end = parse_extensions(data)
    head = bytearray(data[:start])
    head[8:12] = struct.pack("!I", ssrc)
    if profile is None:
        return bytes(head) + data[start:]
    if mid_id is not None and mid is not None:
        items = [(i, mid.encode() if i == mid_id else v) for i, v in items]
    ext = build_extensions(items)
    if not ext:
        head[0] &= ~0x10
    return bytes(head) + ext + data[end:]


def without_extensions(data, ids):
    """The packet without the header extensions of `ids` (the others kept in order)."""
    ids = {i for i in ids if i is not None}
    if not ids:
        return data
    start, profile, items, end = parse_extensions(data)
    if profile is None or not any(i in ids for i, _ in items):
        return data
    head = bytearray(data[:start])
    ext = build_extensions([(i, v) for i, v in items if i not in ids])
    if not ext:
        head[0] &= ~0x10
    return bytes(head) + ext + data[end:]


def extension_value(data, ext_id):
    if ext_id is None:
        return None
    _, _, items, _ = parse_extensions(data)
    return next((v for i, v in items if i == ext_id), None)


class SimulcastLayers:
    """The layers of a producer whose encodings are simulcast layers (more than one, each
    with an SSRC or a RID): each is counted, and one of them is the stream the consumers
    get. The forwarded layer is the last encoding (the highest: a client lists its layers
    from the lowest bitrate up). A layer given by its RID alone gets its SSRC from the first
    packet that carries that RID in the RID extension."""

    def __init__(self, encodings, rid_id):
        self.rid_id = rid_id
        self.layers = []  # {"rid", "ssrc", "rtx", "packets"}
        for e in encodings:
            ssrc = e.get("ssrc") if isinstance(e.get("ssrc"), int) else None
            rid = e.get("rid") if isinstance(e.get("rid"), str) and e.get("rid") else None
            if ssrc is None and rid is None:
                continue
            rtx = e.get("rtx")
            rtx_ssrc = rtx.get("ssrc") if isinstance(rtx, dict) else None
            self.layers.append({"rid": rid, "ssrc": ssrc, "packets": 0,
                                "rtx": rtx_ssrc if isinstance(rtx_ssrc, int) else None})
        self.forwarded = self.layers[-1] if self.layers else None

    @staticmethod
    def of(encodings, rid_id):
        layers = SimulcastLayers(encodings, rid_id)
        return layers if len(layers.layers) > 1 else None

    def layer_of(self, ssrc, data):
        """The layer the packet belongs to (learning an SSRC by its RID), or None."""
        for layer in self.layers:
            if layer["ssrc"] == ssrc:
                return layer
        rid = extension_value(data, self.rid_id)
        if rid is None:
            return None
        for layer in self.layers:
            if layer["ssrc"] is None and layer["rid"] is not None and \
                    layer["rid"].encode() == rid:
                layer["ssrc"] = ssrc
                return layer
        return None

    def describe(self):
        return [{"rid": x["rid"], "ssrc": x["ssrc"], "packets": x["packets"],
                 "forwarded": x is self.forwarded} for x in self.layers]


def payload_bounds(data):
    """(start, end) of an RTP packet's payload: after the CSRCs and the header extension,
    before any padding; None when the header does not fit the packet."""
    if len(data) < 12:
        return None
    _, _, _, start = parse_extensions(data)
    end = len(data)
    if data[0] & 0x20:
        if data[-1] == 0 or data[-1] > end - start:
            return None
        end -= data[-1]
    return (start, end) if start <= end else None


def rtx_wrap(data, rtx_pt, rtx_ssrc, rtx_seq):
    """The packet as a retransmission (RFC 4588): the RTX payload type, SSRC and sequence
    number, the original sequence number ahead of the payload; marker, timestamp, CSRCs
    and header extensions as they were; no padding. None when the packet is malformed."""
    bounds = payload_bounds(data)
    if bounds is None:
        return None
    start, end = bounds
    head = bytearray(data[:start])
    head[0] &= ~0x20
    head[1] = (head[1] & 0x80) | (rtx_pt & 0x7F)
    head[2:4] = struct.pack("!H", rtx_seq & 0xFFFF)
    head[8:12] = struct.pack("!I", rtx_ssrc)
    return bytes(head) + data[2:4] + data[start:end]


def rtx_unwrap(data, pt, ssrc):
    """The original packet of a retransmission, with the media stream's payload type and
    SSRC; None when it is malformed or carries no original sequence number."""
    bounds = payload_bounds(data)
    if bounds is None or bounds[1] - bounds[0] < 2:
        return None
    start, end = bounds
    head = bytearray(data[:start])
    head[0] &= ~0x20
    head[1] = (head[1] & 0x80) | (pt & 0x7F)
    head[2:4] = data[start:start + 2]
    head[8:12] = struct.pack("!I", ssrc)
    return bytes(head) + data[start + 2:end]


def generic_nack(sender_ssrc, media_ssrc, sequences):
    """A generic NACK (RFC 4585): each number a packet id, or a bit of the bitmask of the
    id up to 16 before it (in the order given, across the wrap)."""
    items = []
    for seq in sequences:
        seq &= 0xFFFF
        if items and 1 <= (seq - items[-1][0]) & 0xFFFF <= 16:
            items[-1][1] |= 1 << (((seq - items[-1][0]) & 0xFFFF) - 1)
        else:
            items.append([seq, 0])
    body = struct.pack("!II", sender_ssrc, media_ssrc)
    body += b"".join(struct.pack("!HH", pid, mask) for pid, mask in items)
    return struct.pack("!BBH", 0x80 | RTCP_RTPFB_NACK, 205, len(body) // 4) + body


class PacketCache:
    """One stream's newest packets by sequence number, in arrival order: at most max_age_s
    old and max_bytes in all, the oldest leaving first."""

    def __init__(self, max_bytes=REPAIR_CACHE_BYTES, max_age_s=REPAIR_WINDOW_S,
                 clock=time.monotonic):
        self.max_bytes = max_bytes
        self.max_age_s = max_age_s
        self.clock = clock
        self.packets = OrderedDict()  # sequence -> (arrival, packet)
        self.bytes = 0
        self.highest = None

    def put(self, seq, data):
        if len(data) > self.max_bytes:
            return
        old = self.packets.pop(seq, None)
        if old is not None:
            self.bytes -= len(old[1])
        self.packets[seq] = (self.clock(), data)
        self.bytes += len(data)
        if self.highest is None or 0 < (seq - self.highest) & 0xFFFF < 0x8000:
            self.highest = seq
        self.trim()

    def trim(self):
        now = self.clock()
        while self.packets:
            seq, (arrival, data) = next(iter(self.packets.items()))
            if self.bytes <= self.max_bytes and now - arrival <= self.max_age_s:
                break
            del self.packets[seq]
            self.bytes -= len(data)
        if not self.packets:
            self.highest = None

    def get(self, seq):
        self.trim()
        entry = self.packets.get(seq)
        return entry[1] if entry is not None else None

    def spans(self, seq):
        """Whether `seq` lies between the oldest packet kept and the newest: a packet of
        the window that never came."""
        self.trim()
        if not self.packets:
            return False
        oldest = next(iter(self.packets))
        back = (self.highest - seq) & 0xFFFF
        return back < 0x8000 and back <= (self.highest - oldest) & 0xFFFF


def transport_feedback(sender_ssrc, media_ssrc, count, arrivals):
    """One transport-wide feedback packet for `arrivals`: (unwrapped sequence, arrival in
    microseconds or None when lost), in sequence order without gaps. Two-bit status
    vectors; a delta that does not fit one byte is written as a large (signed 16-bit) one."""
    base = arrivals[0][0] & 0xFFFF
    first = next(a for _, a in arrivals if a is not None)
    reference = (first // 64000) & 0xFFFFFF
    previous = reference * 64000
    symbols, deltas = [], b""
    for _, arrival in arrivals:
        if arrival is None:
            symbols.append(0)
            continue
        delta = (arrival - previous) // 250
        previous += delta * 250
        if 0 <= delta <= 255:
            symbols.append(1)
            deltas += bytes([delta])
        else:
            delta = max(-32768, min(32767, delta))
            symbols.append(2)
            deltas += struct.pack("!h", delta)
    chunks = b""
    for i in range(0, len(symbols), 7):
        chunk = 0xC000
        for k, symbol in enumerate(symbols[i:i + 7]):
            chunk |= symbol << (12 - 2 * k)
        chunks += struct.pack("!H", chunk)
    body = struct.pack("!IIHHI", sender_ssrc, media_ssrc, base, len(arrivals),
                       (reference << 8) | (count & 0xFF)) + chunks + deltas
    body += b"\x00" * (-len(body) % 4)
    return struct.pack("!BBH", 0x80 | 15, 205, len(body) // 4) + body


class FeedbackWriter:
    """Arrival times of one transport's packets by transport-wide sequence number, sent
    back as feedback at most every FEEDBACK_INTERVAL_S (bounded to the newest
    FEEDBACK_MAX_PACKETS numbers)."""

    def __init__(self):
        self.sender_ssrc = secrets.randbelow(2 ** 31) + 1
        self.highest = None
        self.arrivals = {}
        self.count = 0
        self.last_sent = time.monotonic()

    def on_packet(self, sequence):
        now_us = int(time.monotonic() * 1e6)
        if self.highest is None:
            unwrapped = sequence
        else:
            diff = (sequence - self.highest) & 0xFFFF
            unwrapped = self.highest + (diff - 0x10000 if diff >= 0x8000 else diff)
        if self.highest is None or unwrapped > self.highest:
            self.highest = unwrapped
        if unwrapped > self.highest - FEEDBACK_MAX_PACKETS:
            self.arrivals.setdefault(unwrapped, now_us)

    def take(self, media_ssrc):
        """A feedback packet when one is due, else None."""
        now = time.monotonic()
        if not self.arrivals or now - self.last_sent < FEEDBACK_INTERVAL_S:
            return None
        self.last_sent = now
        low = max(min(self.arrivals), self.highest - FEEDBACK_MAX_PACKETS + 1)
        rows = [(s, self.arrivals.get(s)) for s in range(low, self.highest + 1)]
        self.arrivals.clear()
        if rows[0][1] is None:
            return None
        packet = transport_feedback(self.sender_ssrc, media_ssrc or 0, self.count, rows)
        self.count += 1
        return packet


class Bottleneck:
    """A narrow link in front of a transport's incoming RTP: packets leave in arrival order
    at most at `rate_bps` (a token bucket BOTTLENECK_BURST_S deep, at least one full packet),
    after waiting in a queue bounded by bytes and by time. A packet that would make the
    queue hold more than `max_bytes`, or that would wait longer than `max_delay_s`, is
    dropped as it arrives (drop-tail). Without a rate every packet leaves at once, those
    still queued first.

    `offer` a packet as it arrives, then `take` the packets whose turn has come;
    `wait_s` is how long until the next one may leave (none while the queue is empty)."""

    def __init__(self, clock=time.monotonic):
        self.clock = clock
        self.rate_bps = None
        self.max_bytes = BOTTLENECK_QUEUE_BYTES
        self.max_delay_s = BOTTLENECK_QUEUE_S
        self.burst_bytes = 0.0
        self.tokens = 0.0
        self.stamp = clock()
        self.queue = deque()  # (arrival, packet)
        self.queued_bytes = 0
        self.passed = 0
        self.dropped = 0
        self.delay_s = 0.0  # of the newest packet that left
        self.max_delay_seen_s = 0.0  # the longest wait since the last describe()

    def refill(self, now):
        if self.rate_bps is not None:
            self.tokens = min(self.burst_bytes,
                              self.tokens + max(0.0, now - self.stamp) * self.rate_bps / 8)
        self.stamp = now

    def set_rate(self, rate_bps, max_bytes=None, max_delay_s=None):
        """Limits the rate (bits per second), or lifts the limit (None): what waits then
        leaves at the next `take`."""
        if rate_bps is not None and not 0 < rate_bps < float("inf"):
            raise ValueError("a bottleneck's rate must be positive")
        if max_bytes is not None and not BOTTLENECK_BURST_MIN_BYTES <= max_bytes < float("inf"):
            raise ValueError("a bottleneck's queue must hold at least one packet")
        if max_delay_s is not None and not 0 < max_delay_s < float("inf"):
            raise ValueError("a bottleneck's queue time must be positive")
        if max_bytes is not None:
            self.max_bytes = max_bytes
        if max_delay_s is not None:
            self.max_delay_s = max_delay_s
        now = self.clock()
        self.refill(now)
        previous = self.rate_bps
        self.rate_bps = rate_bps
        if rate_bps is not None:
            self.burst_bytes = max(float(BOTTLENECK_BURST_MIN_BYTES),
                                   rate_bps / 8 * BOTTLENECK_BURST_S)
            # A new limit starts with a full bucket; a changed one keeps what it holds.
            self.tokens = self.burst_bytes if previous is None else min(self.tokens,
                                                                        self.burst_bytes)

    def offer(self, packet):
        """Queues an arriving packet; False when the bottleneck dropped it."""
        now = self.clock()
        self.refill(now)
        size = len(packet)
        if self.rate_bps is not None:
            wait = (self.queued_bytes + size - self.tokens) * 8 / self.rate_bps
            if self.queued_bytes + size > self.max_bytes or wait > self.max_delay_s:
                self.dropped += 1
                return False
        self.queue.append((now, packet))
        self.queued_bytes += size
        return True

    def take(self):
        """The packets that may leave now, oldest first."""
        now = self.clock()
        self.refill(now)
        out = []
        while self.queue:
            arrival, packet = self.queue[0]
            if self.rate_bps is not None:
                # A packet larger than the bucket leaves once the bucket is full, and
                # leaves it in debt.
                if self.tokens < min(len(packet), self.burst_bytes):
                    break
                self.tokens -= len(packet)
            self.queue.popleft()
            self.queued_bytes -= len(packet)
            self.passed += 1
            self.delay_s = now - arrival
            self.max_delay_seen_s = max(self.max_delay_seen_s, self.delay_s)
            out.append(packet)
        return out

    def wait_s(self):
        """Seconds until the oldest waiting packet may leave; None when none waits."""
        if not self.queue:
            return None
        if self.rate_bps is None:
            return 0.0
        self.refill(self.clock())
        need = min(len(self.queue[0][1]), self.burst_bytes)
        return max(0.0, (need - self.tokens) * 8 / self.rate_bps)

    def queue_delay_s(self):
        """How long the oldest waiting packet has waited so far (0 when none waits)."""
        return self.clock() - self.queue[0][0] if self.queue else 0.0

    def describe(self, restart=False):
        """The bottleneck's figures; `restart` starts the longest wait seen over."""
        out = {"rateKbps": None if self.rate_bps is None else self.rate_bps / 1000,
               "queueBytesMax": self.max_bytes, "queueMsMax": round(self.max_delay_s * 1000, 3),
               "queuedPackets": len(self.queue), "queuedBytes": self.queued_bytes,
               "waitingMs": round(self.queue_delay_s() * 1000, 3),
               "delayMs": round(self.delay_s * 1000, 3),
               "maxDelayMs": round(self.max_delay_seen_s * 1000, 3),
               "passed": self.passed, "dropped": self.dropped}
        if restart:
            self.max_delay_seen_s = 0.0
        return out


class LinkPipe:
    """One direction of a narrow link with a propagation delay: packets wait in a Bottleneck
    (the link's rate and its drop-tail buffer), then `delay_s` on the wire, and reach
    `deliver` in the order they came. Without a rate or a delay they pass at once."""

    def __init__(self, deliver, clock=time.monotonic):
        self.deliver = deliver
        self.bottleneck = Bottleneck(clock)
        self.delay_s = 0.0
        self.timer = None
        self.closed = False

    def active(self):
        return (self.bottleneck.rate_bps is not None or self.delay_s > 0
                or bool(self.bottleneck.queue))

    def set(self, rate_bps, delay_s=0.0, max_bytes=None, max_delay_s=None):
        if not 0 <= delay_s < 10:
            raise ValueError("a link's delay is 0 to 10 s")
        self.bottleneck.set_rate(rate_bps, max_bytes, max_delay_s)
        self.delay_s = delay_s
        self.release()

    def offer(self, packet):
        if not self.active():
            self.deliver(packet)
        elif self.bottleneck.offer(packet):
            self.release()

    def release(self):
        loop = asyncio.get_event_loop()
        for packet in self.bottleneck.take():
            if self.delay_s > 0:
                loop.call_later(self.delay_s, self.deliver, packet)
            else:
                self.deliver(packet)
        if self.timer is None and not self.closed:
            wait = self.bottleneck.wait_s()
            if wait is not None:
                self.timer = loop.call_later(wait, self.on_timer)

    def on_timer(self):
        self.timer = None
        if not self.closed:
            self.release()

    def close(self):
        self.closed = True
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None

    def describe(self):
        return {**self.bottleneck.describe(restart=True),
                "propagationMs": round(self.delay_s * 1000, 3)}


def extension_id(rtp_parameters, uri):
    for ext in rtp_parameters.get("headerExtensions", []) or []:
        if isinstance(ext, dict) and ext.get("uri") == uri and isinstance(ext.get("id"), int):
            return ext["id"]
    return None


class WebRtcTransport:
    """The forwarding unit's end of one client transport."""

    def __init__(self, media, transport):
        self.media = media
        self.transport = transport
        self.gatherer = RTCIceGatherer()
        self.gatherer._connection = LiteConnection()
        self.ice = RTCIceTransport(self.gatherer)
        self.certificate = RTCCertificate.generateCertificate()
        self.dtls = RelayDtlsTransport(self.ice, [self.certificate], self)
        self.sctp = RoleSctpTransport(self.dtls, port=SCTP_PORT)
        self.sctp.on_closed = lambda why: self.media.emit({
            "event": "media", "what": "sctp-closed", "peer": transport.peer.id,
            "transport": transport.id, "why": why})
        self.producers = []  # ProducerRelay
        self.consumers = {}  # SSRC -> ConsumerRelay
        self.feedback = FeedbackWriter()
        self.bottleneck = Bottleneck()
        self.release_timer = None  # the next release of packets held by the bottleneck
        self.closed = False
        self.task = None
        self.state = "new"

    def parameters(self):
        candidates = []
        for c in self.gatherer.getLocalCandidates():
            candidates.append({"foundation": c.foundation, "priority": c.priority,
                               "ip": c.ip, "address": c.ip, "protocol": c.protocol,
                               "port": c.port, "type": c.type})
        local = self.gatherer.getLocalParameters()
        return {
            "id": self.transport.id,
            "iceParameters": {"usernameFragment": local.usernameFragment,
                              "password": local.password, "iceLite": True},
            "iceCandidates": candidates,
            "dtlsParameters": {
                "role": "auto",
                "fingerprints": [{"algorithm": f.algorithm, "value": f.value}
                                 for f in self.certificate.getFingerprints()]},
            "sctpParameters": {"port": SCTP_PORT, "OS": 1024, "MIS": 1024,
                               "maxMessageSize": MAX_MESSAGE_SIZE},
        }

    def set_state(self, state, **extra):
        self.state = state
        self.media.emit({"event": "media", "what": "transport", "peer": self.transport.peer.id,
                         "transport": self.transport.id, "state": state, **extra})

    async def run(self, remote):
        """ICE, then DTLS in the role the client left to this side, then SCTP."""
        # The client's "client" makes this side the DTLS server; "server" or "auto"
        # (an offer's actpass, answered here with setup active) make it the client.
        self.dtls._set_role("server" if remote.get("role") == "client" else "client")
        fingerprints = [RTCDtlsFingerprint(algorithm=f.get("algorithm", ""),
                                           value=f.get("value", ""))
                        for f in remote.get("fingerprints", []) if isinstance(f, dict)]
        await self.ice.start(RTCIceParameters())
        if self.ice.state != "completed":
            self.set_state("ice-failed")
            return
        self.set_state("ice-connected")
        await self.dtls.start(RTCDtlsParameters(fingerprints=fingerprints))
        if self.dtls.state != "connected":
            self.set_state("dtls-failed")
            return
        self.set_state("dtls-connected", dtlsRole=self.dtls._role)
        # Consumers resumed before the handshake ended missed their first key frame.
        for consumer in list(self.consumers.values()):
            if not consumer.consumer.paused:
                await consumer.producer_relay.request_key_frame("connected", consumer)
        await self.sctp.start(RTCSctpCapabilities(maxMessageSize=MAX_MESSAGE_SIZE),
                              SCTP_PORT)

    def start(self, remote):
        if not remote.get("fingerprints"):
            self.set_state("dtls-failed", reason="no fingerprints")
            return
        self.task = asyncio.ensure_future(self.run(remote))

    def set_link(self, rate_bps, delay_s, max_bytes=None, max_delay_s=None):
        """Puts a narrow link with a delay between this transport and its peer, each way
        (None and 0 lift it): every packet after ICE's own goes through it."""
        for pipe in (self.gatherer._connection.inbound, self.gatherer._connection.outbound):
            pipe.set(rate_bps, delay_s, max_bytes, max_delay_s)
        return self.describe_link()

    def describe_link(self):
        return {"transport": self.transport.id,
                "in": self.gatherer._connection.inbound.describe(),
                "out": self.gatherer._connection.outbound.describe()}

    def set_bottleneck(self, rate_bps, max_bytes=None, max_delay_s=None):
        """Limits the rate at which this transport takes RTP in (None lifts the limit:
        what waits is taken in at once)."""
        self.bottleneck.set_rate(rate_bps, max_bytes, max_delay_s)
        self.arm_release()

    def arm_release(self):
        if self.release_timer is not None or self.closed:
            return
        wait = self.bottleneck.wait_s()
        if wait is not None:
            self.release_timer = asyncio.get_event_loop().call_later(wait, self.on_release_timer)

    def on_release_timer(self):
        self.release_timer = None
        if not self.closed:
            asyncio.ensure_future(self.release())

    async def release(self):
        for packet in self.bottleneck.take():
            await self.take_in(packet)
        self.arm_release()

    async def on_rtp(self, data):
        if len(data) < 12:
            return
        # Through the bottleneck first: its queue is part of the path the feedback measures.
        if self.bottleneck.offer(data):
            await self.release()

    async def take_in(self, data):
        ssrc = struct.unpack("!I", data[8:12])[0]
        pt = data[1] & 0x7F
        await self.on_transport_sequence(data)
        for relay in self.producers:
            if relay.takes(ssrc, pt, data):
                await relay.forward(data)
                return

    async def on_transport_sequence(self, data):
        ids = {r.transport_cc_id for r in self.producers if r.transport_cc_id is not None}
        if not ids:
            return
        _, _, items, _ = parse_extensions(data)
        for ext_id, value in items:
            if ext_id in ids and len(value) == 2:
                self.feedback.on_packet(struct.unpack("!H", value)[0])
                break
        media_ssrc = next((r.ssrc for r in self.producers if r.ssrc is not None), 0)
        packet = self.feedback.take(media_ssrc)
        if packet is not None:
            await self.send_rtp(packet)

    async def on_rtcp(self, packet):
        if isinstance(packet, RtcpPsfbPacket) and packet.fmt in (RTCP_PSFB_PLI, RTCP_PSFB_FIR):
            consumer = self.consumers.get(packet.media_ssrc)
            if consumer is not None:
                await consumer.producer_relay.request_key_frame("rtcp", consumer)
        elif isinstance(packet, RtcpRtpfbPacket) and packet.fmt == RTCP_RTPFB_NACK:
            consumer = self.consumers.get(packet.media_ssrc)
            if consumer is not None:
                await consumer.producer_relay.on_nack(consumer, packet.lost)

    async def send_rtp(self, data):
        if self.dtls.state != "connected":
            return False
        try:
            await self.dtls._send_rtp(data)
        except ConnectionError:
            return False
        return True

    async def close(self):
        for pipe in (self.gatherer._connection.inbound, self.gatherer._connection.outbound):
            pipe.close()
        self.closed = True
        if self.release_timer is not None:
            self.release_timer.cancel()
            self.release_timer = None
        if self.task is not None:
            self.task.cancel()
        try:
            await self.sctp.stop()
        except Exception:
            pass
        await self.dtls.stop()
        await self.ice.stop()


class ProducerRelay:
    def __init__(self, media, producer, transport):
        self.media = media
        self.producer = producer
        self.transport = transport
        rtp = producer.rtp_parameters
        encodings = [e for e in rtp.get("encodings", []) or [] if isinstance(e, dict)]
        self.ssrc = encodings[0].get("ssrc") if encodings else None
        self.mid = rtp.get("mid") if isinstance(rtp.get("mid"), str) else None
        self.mid_id = extension_id(rtp, MID_URI)
        self.abs_capture_time_id = extension_id(rtp, ABS_CAPTURE_TIME_URI)
        self.transport_cc_id = extension_id(rtp, TRANSPORT_CC_URI)
        self.rid_ids = {extension_id(rtp, RID_URI), extension_id(rtp, REPAIRED_RID_URI)} - {None}
        self.simulcast = SimulcastLayers.of(encodings, extension_id(rtp, RID_URI))
        if self.simulcast is not None:
            # The consumers get one layer: its SSRC (and repair stream) stands for the producer.
            encodings = [{"ssrc": self.simulcast.forwarded["ssrc"],
                          "rtx": {"ssrc": self.simulcast.forwarded["rtx"]}}]
            self.ssrc = encodings[0]["ssrc"]
        self.payload_types = set()
        self.rtx_payload_types = set()
        for codec in rtp.get("codecs", []) or []:
            if isinstance(codec, dict) and isinstance(codec.get("payloadType"), int):
                if str(codec.get("mimeType", "")).lower().endswith("/rtx"):
                    self.rtx_payload_types.add(codec["payloadType"])
                else:
                    self.payload_types.add(codec["payloadType"])
        rtx = encodings[0].get("rtx") if encodings else None
        self.rtx_ssrc = rtx.get("ssrc") if isinstance(rtx, dict) else None
        if not isinstance(self.rtx_ssrc, int) or self.rtx_ssrc == self.ssrc:
            self.rtx_ssrc = None
        self.consumers = []
        self.packets = 0
        self.sender_ssrc = secrets.randbelow(2 ** 31) + 1
        self.cache = PacketCache()
        self.media_pt = None  # of the latest media packet: that of the repairs
        self.awaited = OrderedDict()  # sequence -> (asked at, {ConsumerRelay})
        self.repairs_in = 0
        self.nacks_up = 0
        self.unanswered = 0

    def takes(self, ssrc, pt, data):
        """Whether the packet belongs to this producer; learns the SSRC when the client
        gave none, by the mid extension (or as the transport's only producer)."""
        if self.rtx_ssrc is not None and ssrc == self.rtx_ssrc:
            return True
        if pt in self.rtx_payload_types:
            return False  # a repair stream nobody announced
        if self.simulcast is not None:
            return self.takes_layer(ssrc, pt, data)
        if self.ssrc is not None:
            return ssrc == self.ssrc
        if pt not in self.payload_types:
            return False
        if self.mid_id is not None and self.mid is not None:
            _, _, items, _ = parse_extensions(data)
            if (self.mid_id, self.mid.encode()) not in items:
                return False
        elif len(self.transport.producers) > 1:
            return False
        self.ssrc = ssrc
        return True

    def takes_layer(self, ssrc, pt, data):
        """Whether the packet is one of the layers (of a simulcast producer)."""
        if pt not in self.payload_types:
            return False
        layer = self.simulcast.layer_of(ssrc, data)
        if layer is None:
            return False
        if layer is self.simulcast.forwarded:
            self.ssrc = ssrc
        return True

    def count_layer(self, data):
        """Counts a simulcast producer's packet for its layer; False unless it is the layer
        the consumers get."""
        ssrc = struct.unpack("!I", data[8:12])[0]
        layer = self.simulcast.layer_of(ssrc, data)
        if layer is None:
            return False
        layer["packets"] += 1
        if layer["packets"] == 1:
            rid = extension_value(data, self.simulcast.rid_id)
            self.media.emit({"event": "media", "what": "first-layer-in",
                             "producer": self.producer.id, "ssrc": ssrc, "rid": layer["rid"],
                             "ridExtension": rid.decode(errors="replace") if rid else None,
                             "forwarded": layer is self.simulcast.forwarded})
        return layer is self.simulcast.forwarded

    async def forward(self, data):
        if self.rtx_ssrc is not None and data[8:12] == struct.pack("!I", self.rtx_ssrc):
            await self.on_repair(data)
            return
        if self.simulcast is not None:
            if not self.count_layer(data):
                return
            # The consumer's stream is one plain stream: the layer's RID is not its business.
            data = without_extensions(data, self.rid_ids)
        self.media_pt = data[1] & 0x7F
        seq = struct.unpack("!H", data[2:4])[0]
        self.cache.put(seq, data)
        self.awaited.pop(seq, None)  # late rather than lost
        self.packets += 1
        if self.packets == 1:
            _, _, items, _ = parse_extensions(data)
            ids = [i for i, _ in items]
            self.media.emit({"event": "media", "what": "first-rtp-in",
                             "producer": self.producer.id, "ssrc": self.ssrc,
                             "payloadType": data[1] & 0x7F,
                             "absCaptureTime": self.abs_capture_time_id in ids})
        for consumer in list(self.consumers):
            if consumer.consumer.paused:
                continue
            out = rewrite_rtp(data, consumer.ssrc, self.mid_id, consumer.mid)
            if await consumer.transport.send_rtp(out):
                consumer.packets += 1
                if consumer.packets == 1:
                    self.media.emit({"event": "media", "what": "first-rtp-out",
                                     "producer": self.producer.id,
                                     "consumer": consumer.consumer.id,
                                     "peer": consumer.consumer.peer.id,
                                     "ssrc": consumer.ssrc})

    async def on_repair(self, data):
        """A retransmission from the producer: kept as the original packet and sent on to
        the consumers that asked for it."""
        if self.media_pt is None or self.ssrc is None:
            return
        original = rtx_unwrap(data, self.media_pt, self.ssrc)
        if original is None:
            return
        seq = struct.unpack("!H", original[2:4])[0]
        self.repairs_in += 1
        self.cache.put(seq, original)
        _, waiting = self.awaited.pop(seq, (None, ()))
        for consumer in waiting:
            if consumer in self.consumers and not consumer.consumer.paused:
                await consumer.send_repair(original, self.mid_id)

    async def on_nack(self, consumer, lost):
        """A consumer's NACK: each packet kept is sent again at once; one of the window
        that never arrived here is asked of the producer (when it repairs at all)."""
        if consumer.consumer.paused:
            return
        now = time.monotonic()
        while self.awaited:
            seq, (asked, _) = next(iter(self.awaited.items()))
            if now - asked <= REPAIR_WINDOW_S:
                break
            del self.awaited[seq]
        upstream = []
        for seq in dict.fromkeys(s & 0xFFFF for s in lost):
            data = self.cache.get(seq)
            if data is not None:
                await consumer.send_repair(data, self.mid_id)
            elif self.rtx_ssrc is not None and self.cache.spans(seq):
                entry = self.awaited.pop(seq, None)
                waiting = entry[1] if entry is not None else set()
                waiting.add(consumer)
                self.awaited[seq] = (now, waiting)
                while len(self.awaited) > REPAIR_AWAITED_MAX:
                    self.awaited.popitem(last=False)
                upstream.append(seq)
            else:
                self.unanswered += 1
        if upstream and self.ssrc is not None:
            if await self.transport.send_rtp(generic_nack(self.sender_ssrc, self.ssrc, upstream)):
                self.nacks_up += 1

    async def request_key_frame(self, why, consumer=None):
        if self.ssrc is None:
            return
        pli = RtcpPsfbPacket(fmt=RTCP_PSFB_PLI, ssrc=self.sender_ssrc, media_ssrc=self.ssrc)
        sent = await self.transport.send_rtp(bytes(pli))
        self.media.emit({"event": "media", "what": "pli-upstream", "why": why,
                         "producer": self.producer.id,
                         "consumer": consumer.consumer.id if consumer else None,
                         "sent": sent})


class ConsumerRelay:
    def __init__(self, consumer, transport, producer_relay):
        self.consumer = consumer
        self.transport = transport
        self.producer_relay = producer_relay
        rtp = consumer.rtp_parameters
        self.ssrc = rtp["encodings"][0]["ssrc"]
        self.mid = rtp.get("mid")
        self.packets = 0
        rtx = rtp["encodings"][0].get("rtx")
        self.rtx_ssrc = rtx.get("ssrc") if isinstance(rtx, dict) else None
        self.rtx_payload_types = {}  # media payload type -> its RTX payload type
        for codec in rtp.get("codecs", []) or []:
            if (isinstance(codec, dict) and isinstance(codec.get("payloadType"), int)
                    and str(codec.get("mimeType", "")).lower().endswith("/rtx")):
                parameters = codec.get("parameters")
                apt = parameters.get("apt") if isinstance(parameters, dict) else None
                if isinstance(apt, int):
                    self.rtx_payload_types[apt] = codec["payloadType"]
        self.rtx_seq = secrets.randbelow(2 ** 16)
        self.repairs = 0

    async def send_repair(self, data, mid_id):
        """A kept packet once more: on the RTX stream when this consumer has one for its
        payload type, else as it was sent the first time."""
        out = rewrite_rtp(data, self.ssrc, mid_id, self.mid)
        rtx_pt = self.rtx_payload_types.get(data[1] & 0x7F)
        if self.rtx_ssrc is not None and rtx_pt is not None:
            out = rtx_wrap(out, rtx_pt, self.rtx_ssrc, self.rtx_seq)
            if out is None:
                return
            self.rtx_seq += 1
        if await self.transport.send_rtp(out):
            self.repairs += 1


class DataRelay:
    """One data producer's channel and its consumers' channels."""

    def __init__(self, media, data_producer, channel):
        self.media = media
        self.data_producer = data_producer
        self.channel = channel
        self.consumers = {}  # data consumer id -> RTCDataChannel
        self.messages = 0
        channel.on("message", self.on_message)

    def on_message(self, message):
        self.messages += 1
        delivered = 0
        for consumer_id, channel in list(self.consumers.items()):
            if self.media.consumer_peers.get(consumer_id) in self.media.data_stalled:
                continue
            if channel.readyState == "open":
                channel.send(message)
                delivered += 1
        # The record is written once the relayed copies are out: the sends scheduled above
        # run first on the loop. A binary message's first byte is its frame kind.
        record = {
            "event": "media", "what": "data", "dataProducer": self.data_producer.id,
            "label": self.data_producer.label, "binary": isinstance(message, bytes),
            "length": len(message), "delivered": delivered}
        if isinstance(message, bytes) and message:
            record["kind"] = message[0]
        asyncio.get_running_loop().call_soon(self.media.emit, record)


def channel_parameters(label, sctp, stream_id):
    ordered = sctp.get("ordered") if isinstance(sctp.get("ordered"), bool) else True
    retransmits = sctp.get("maxRetransmits")
    return RTCDataChannelParameters(
        label=label, ordered=ordered,
        maxRetransmits=retransmits if isinstance(retransmits, int) else None,
        negotiated=True, id=stream_id)


def sctp_state(sctp):
    """What aiortc's SCTP association holds and does, read from its private fields (aiortc
    keeps no counters of its own): enough to tell a stalled sender from a silent peer."""
    now = time.time()
    sent = list(sctp._sent_queue)
    oldest = min((c._sent_time for c in sent if c._sent_time is not None), default=None)
    return {
        "association": sctp._association_state.name,
        "outbound": len(sctp._outbound_queue), "sent": len(sent),
        "toRetransmit": sum(1 for c in sent if c._retransmit),
        "abandoned": sum(1 for c in sent if c._abandoned),
        "mostSends": max((c._sent_count for c in sent), default=0),
        "oldestSentAgoS": None if oldest is None else round(now - oldest, 3),
        "channelQueue": len(sctp._data_channel_queue),
        "flightSize": sctp._flight_size, "cwnd": sctp._cwnd, "ssthresh": sctp._ssthresh,
        "rto": sctp._rto, "t3Running": sctp._t3_handle is not None,
        "localTsn": sctp._local_tsn, "lastSackedTsn": sctp._last_sacked_tsn,
        "advancedPeerAckTsn": sctp._advanced_peer_ack_tsn,
        "lastReceivedTsn": sctp._last_received_tsn, "rwnd": sctp._advertised_rwnd,
        "misordered": len(sctp._sack_misordered),
        "reassembly": {str(stream_id): [len(stream.reassembly),
                                        sum(len(c.user_data) for c in stream.reassembly),
                                        stream.sequence_number]
                       for stream_id, stream in sctp._inbound_streams.items()},
        "fastRecoveryExit": sctp._fast_recovery_exit,
    }


class Media:
    """The media interface of room.Server on real transports."""

    def __init__(self, emit, bottleneck_bps=None):
        self.emit = emit
        self.bottleneck_bps = bottleneck_bps  # the limit every new transport starts with
        self.transports = {}
        self.consumer_peers = {}  # data consumer id -> the consuming peer's id
        self.data_stalled = set()  # peers to whom no data message is relayed (stall-data)

    async def create_transport(self, peer, transport, data):
        relay = WebRtcTransport(self, transport)
        if self.bottleneck_bps is not None:
            relay.set_bottleneck(self.bottleneck_bps)
        await relay.gatherer.gather()
        transport.media = relay
        self.transports[transport.id] = relay
        return relay.parameters()

    async def connect_transport(self, transport, dtls_parameters):
        transport.media.start(dtls_parameters)

    async def produce(self, producer):
        relay = ProducerRelay(self, producer, producer.transport.media)
        producer.media = relay
        producer.transport.media.producers.append(relay)

    async def consume(self, consumer):
        producer_relay = consumer.producer.media
        relay = ConsumerRelay(consumer, consumer.transport.media, producer_relay)
        consumer.media = relay
        consumer.transport.media.consumers[relay.ssrc] = relay
        producer_relay.consumers.append(relay)

    async def resume_consumer(self, consumer):
        # A consumer that starts needs a key frame to show anything.
        await consumer.producer.media.request_key_frame("resume", consumer.media)

    async def pause_consumer(self, consumer):
        pass

    async def request_key_frame(self, consumer):
        await consumer.producer.media.request_key_frame("requestConsumerKeyFrame",
                                                        consumer.media)

    async def close_consumer(self, consumer):
        relay = consumer.media
        if relay is None:
            return
        consumer.media = None
        relay.transport.consumers.pop(relay.ssrc, None)
        if relay in relay.producer_relay.consumers:
            relay.producer_relay.consumers.remove(relay)

    async def close_producer(self, producer):
        relay = producer.media
        if relay is not None and relay in relay.transport.producers:
            relay.transport.producers.remove(relay)

    async def produce_data(self, data_producer):
        sctp = data_producer.sctp_stream_parameters
        channel = RTCDataChannel(data_producer.transport.media.sctp, channel_parameters(
            data_producer.label, sctp, sctp["streamId"]))
        data_producer.media = DataRelay(self, data_producer, channel)

    async def consume_data(self, data_consumer):
        producer = data_consumer.data_producer
        sctp = data_consumer.sctp_stream_parameters
        channel = RTCDataChannel(data_consumer.transport.media.sctp, channel_parameters(
            producer.label, sctp, sctp["streamId"]))
        data_consumer.media = channel
        producer.media.consumers[data_consumer.id] = channel
        self.consumer_peers[data_consumer.id] = data_consumer.transport.peer.id

    async def close_data_consumer(self, data_consumer):
        producer = data_consumer.data_producer
        if producer.media is not None:
            producer.media.consumers.pop(data_consumer.id, None)
        self.consumer_peers.pop(data_consumer.id, None)

    async def close_transport(self, transport):
        relay = self.transports.pop(transport.id, None)
        if relay is not None:
            await relay.close()

    async def shutdown(self):
        for relay in list(self.transports.values()):
            await relay.close()
        self.transports.clear()

    def describe(self):
        return {"media": True, "transports": [
            {"id": t.transport.id, "peer": t.transport.peer.id, "state": t.state,
             "sctp": sctp_state(t.sctp),
             "bottleneck": t.bottleneck.describe(),
             "producers": [{"id": p.producer.id, "ssrc": p.ssrc, "packets": p.packets,
                            "repairsIn": p.repairs_in, "nacksUp": p.nacks_up,
                            "unanswered": p.unanswered, "cacheBytes": p.cache.bytes,
                            **({"layers": p.simulcast.describe()} if p.simulcast else {})}
                           for p in t.producers],
             "consumers": [{"id": c.consumer.id, "ssrc": c.ssrc, "packets": c.packets,
                            "repairs": c.repairs}
                           for c in t.consumers.values()]}
            for t in self.transports.values()]}
