"""The room side of the stand-in: peers, protoo traffic, fault rules and pub-sub.

The media side (transports, producers, consumers) is behind a small interface so that the
signalling can run alone (made-up transport parameters) or on top of real WebRTC objects
(media.py).
"""
import asyncio
import json
import secrets
import time

ABS_CAPTURE_TIME = "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time"
TRANSPORT_CC = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"
RTP_STREAM_ID = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id"
REPAIRED_RTP_STREAM_ID = "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id"

# What the router can forward. Payload types and extension ids are the router's own.
ROUTER_RTP_CAPABILITIES = {
    "codecs": [
        {"kind": "audio", "mimeType": "audio/opus", "clockRate": 48000, "channels": 2,
         "preferredPayloadType": 100, "parameters": {"minptime": 10, "useinbandfec": 1},
         "rtcpFeedback": [{"type": "transport-cc", "parameter": ""}]},
        {"kind": "video", "mimeType": "video/VP8", "clockRate": 90000,
         "preferredPayloadType": 101, "parameters": {},
         "rtcpFeedback": [{"type": "nack", "parameter": ""},
                          {"type": "nack", "parameter": "pli"},
                          {"type": "ccm", "parameter": "fir"},
                          {"type": "goog-remb", "parameter": ""},
                          {"type": "transport-cc", "parameter": ""}]},
        {"kind": "video", "mimeType": "video/rtx", "clockRate": 90000,
         "preferredPayloadType": 102, "parameters": {"apt": 101}, "rtcpFeedback": []},
        {"kind": "video", "mimeType": "video/H264", "clockRate": 90000,
         "preferredPayloadType": 103,
         "parameters": {"level-asymmetry-allowed": 1, "packetization-mode": 1,
                        "profile-level-id": "42e01f"},
         "rtcpFeedback": [{"type": "nack", "parameter": ""},
                          {"type": "nack", "parameter": "pli"},
                          {"type": "ccm", "parameter": "fir"},
                          {"type": "goog-remb", "parameter": ""},
                          {"type": "transport-cc", "parameter": ""}]},
        {"kind": "video", "mimeType": "video/rtx", "clockRate": 90000,
         "preferredPayloadType": 104, "parameters": {"apt": 103}, "rtcpFeedback": []},
    ],
    "headerExtensions": [
        {"kind": "audio", "uri": "urn:ietf:params:rtp-hdrext:sdes:mid", "preferredId": 1,
         "preferredEncrypt": False, "direction": "sendrecv"},
        {"kind": "video", "uri": "urn:ietf:params:rtp-hdrext:sdes:mid", "preferredId": 1,
         "preferredEncrypt": False, "direction": "sendrecv"},
        {"kind": "video", "uri": RTP_STREAM_ID, "preferredId": 2, "preferredEncrypt": False,
         "direction": "recvonly"},
        {"kind": "video", "uri": "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time",
         "preferredId": 4, "preferredEncrypt": False, "direction": "sendrecv"},
        {"kind": "video", "uri": TRANSPORT_CC, "preferredId": 5, "preferredEncrypt": False,
         "direction": "sendrecv"},
        {"kind": "video", "uri": ABS_CAPTURE_TIME, "preferredId": 7,
         "preferredEncrypt": False, "direction": "sendrecv"},
        {"kind": "audio", "uri": "urn:ietf:params:rtp-hdrext:ssrc-audio-level",
         "preferredId": 10, "preferredEncrypt": False, "direction": "sendrecv"},
    ],
}

SCTP_PARAMETERS = {"port": 5000, "OS": 1024, "MIS": 1024, "maxMessageSize": 262144}

# Leave reasons sent with peerClosed.
REASON_WEBSOCKET_DISCONNECTED = 1001
REASON_MANUAL_LEAVE = 1101


def dumps(value):
    return json.dumps(value, separators=(",", ":"))


def new_id():
    return secrets.token_hex(8)


class RequestError(Exception):
    """Turns into an error response with this code and reason."""

    def __init__(self, code, reason):
        super().__init__(reason)
        self.code = code
        self.reason = reason


class Fault:
    """One rule of a fault script.

    Matching: "peer" and "method" (both optional; a rule without "method" matches every
    request, "dropAfter" rules look at every message). Actions, first match wins:
      "dropAfter": N   drop the TCP connection when message N+1 arrives (it is not handled)
      "drop": true     drop the TCP connection when the request arrives, without answering
      "close": true    close the websocket (close handshake) instead of answering
      "silent": true   never answer
      "reject": {"errorCode": c, "errorReason": r}  answer with an error
      "delayMs": n     answer (normally) n milliseconds later
      "config": {"status": s, "body": text, "delayMs": n}  for the configuration request
    "times": how often the rule applies before it is spent (default: always).
    """

    ACTIONS = ("dropAfter", "drop", "close", "silent", "reject", "delayMs", "config")

    def __init__(self, spec):
        if not isinstance(spec, dict):
            raise ValueError("a fault rule is a JSON object")
        if not any(k in spec for k in self.ACTIONS):
            raise ValueError("a fault rule needs one of " + ", ".join(self.ACTIONS))
        self.spec = spec
        self.peer = spec.get("peer")
        self.method = spec.get("method")
        self.times = spec.get("times")

    def spent(self):
        return self.times is not None and self.times <= 0

    def use(self):
        if self.times is not None:
            self.times -= 1

    def matches(self, peer_id, method):
        if self.spent():
            return False
        if self.peer is not None and self.peer != peer_id:
            return False
        return self.method is None or self.method == method


class Faults:
    def __init__(self):
        self.rules = []

    def add(self, spec):
        rules = spec if isinstance(spec, list) else [spec]
        parsed = [Fault(r) for r in rules]
        self.rules.extend(parsed)

    def clear(self):
        self.rules = []

    def for_request(self, peer_id, method):
        for rule in self.rules:
            if "dropAfter" in rule.spec or "config" in rule.spec:
                continue
            if rule.matches(peer_id, method):
                rule.use()
                return rule.spec
        return None

    def drop_after(self, peer_id, count):
        """True when the connection should be dropped at its message number `count`."""
        for rule in self.rules:
            if "dropAfter" in rule.spec and rule.matches(peer_id, None):
                if count > int(rule.spec["dropAfter"]):
                    rule.use()
                    return True
        return False

    def for_config(self):
        for rule in self.rules:
            if "config" in rule.spec and not rule.spent():
                rule.use()
                return rule.spec["config"]
        return None


class FakeMedia:
    """Transport parameters shaped like the real ones, with nothing behind them."""

    def __init__(self, emit):
        self.emit = emit

    async def create_transport(self, peer, transport, data):
        fingerprint = ":".join("%02X" % b for b in secrets.token_bytes(32))
        return {
            "id": transport.id,
            "iceParameters": {"usernameFragment": secrets.token_hex(8),
                              "password": secrets.token_hex(16), "iceLite": True},
            "iceCandidates": [{"foundation": "udpcandidate", "priority": 1076302079,
                               "ip": "127.0.0.1", "address": "127.0.0.1",
                               "protocol": "udp", "port": 40000, "type": "host"}],
            "dtlsParameters": {"role": "auto",
                               "fingerprints": [{"algorithm": "sha-256",
                                                 "value": fingerprint}]},
            "sctpParameters": dict(SCTP_PARAMETERS),
        }

    async def connect_transport(self, transport, dtls_parameters):
        pass

    async def produce(self, producer):
        pass

    async def consume(self, consumer):
        pass

    async def resume_consumer(self, consumer):
        pass

    async def pause_consumer(self, consumer):
        pass

    async def request_key_frame(self, consumer):
        pass

    async def close_producer(self, producer):
        pass

    async def close_consumer(self, consumer):
        pass

    async def produce_data(self, data_producer):
        pass

    async def consume_data(self, data_consumer):
        pass

    async def close_data_consumer(self, data_consumer):
        pass

    async def close_transport(self, transport):
        pass

    def describe(self):
        return {"media": False}


class Transport:
    def __init__(self, peer, transport_id, producing, consuming):
        self.peer = peer
        self.id = transport_id
        self.producing = producing
        self.consuming = consuming
        self.connected = False
        self.dtls_parameters = None
        self.next_mid = 0
        self.next_stream_id = 0
        self.media = None  # whatever the media side keeps


class Producer:
    def __init__(self, peer, transport, producer_id, kind, rtp_parameters, app_data):
        self.peer = peer
        self.transport = transport
        self.id = producer_id
        self.kind = kind
        self.rtp_parameters = rtp_parameters
        self.app_data = app_data
        self.consumers = {}
        self.media = None


class Consumer:
    def __init__(self, peer, transport, consumer_id, producer, rtp_parameters):
        self.peer = peer
        self.transport = transport
        self.id = consumer_id
        self.producer = producer
        self.kind = producer.kind
        self.rtp_parameters = rtp_parameters
        self.paused = True
        self.media = None


class DataProducer:
    def __init__(self, peer, transport, data_producer_id, label, protocol, sctp, app_data):
        self.peer = peer
        self.transport = transport
        self.id = data_producer_id
        self.label = label
        self.protocol = protocol
        self.sctp_stream_parameters = sctp
        self.app_data = app_data
        self.consumers = {}
        self.media = None


class DataConsumer:
    def __init__(self, peer, transport, data_consumer_id, data_producer, stream_id):
        self.peer = peer
        self.transport = transport
        self.id = data_consumer_id
        self.data_producer = data_producer
        self.sctp_stream_parameters = dict(data_producer.sctp_stream_parameters)
        self.sctp_stream_parameters["streamId"] = stream_id
        self.media = None


def consumer_rtp_parameters(producer, mid):
    """The producer's parameters as the consuming peer receives them: one encoding with
    an SSRC of the router's own, the producer's codecs and header extensions with their
    payload types and ids. Video also gets an RTX stream of the router's own (an SSRC, and
    an RTX payload type for each codec the producer gave none), on which the router answers
    the consumer's NACKs."""
    params = producer.rtp_parameters if isinstance(producer.rtp_parameters, dict) else {}
    codecs = [c for c in params.get("codecs", []) if isinstance(c, dict)]
    encoding = {"ssrc": secrets.randbelow(2 ** 31) + 1}
    if producer.kind == "video":
        codecs = codecs + rtx_codecs(codecs)
        if any(is_rtx(c) for c in codecs):
            encoding["rtx"] = {"ssrc": secrets.randbelow(2 ** 31) + 1}
    out = {
        "mid": str(mid),
        "codecs": codecs,
        "headerExtensions": consumer_header_extensions(params),
        "encodings": [encoding],
        "rtcp": {"cname": "standin-" + producer.peer.id, "reducedSize": True, "mux": True},
    }
    return out


def consumer_header_extensions(params):
    """The producer's header extensions that a consumer gets: all but the simulcast layers'
    RIDs (a consumer receives one plain stream)."""
    return [h for h in params.get("headerExtensions", []) if isinstance(h, dict)
            and h.get("uri") not in (RTP_STREAM_ID, REPAIRED_RTP_STREAM_ID)]


def is_rtx(codec):
    return str(codec.get("mimeType", "")).lower().endswith("/rtx")


def rtx_codecs(codecs):
    """RTX codecs for the media codecs that have none, on payload types left free."""
    used = {c.get("payloadType") for c in codecs}
    repaired = {(c.get("parameters") or {}).get("apt") for c in codecs
                if is_rtx(c) and isinstance(c.get("parameters"), dict)}
    free = [pt for pt in range(96, 128) if pt not in used]
    out = []
    for codec in codecs:
        pt = codec.get("payloadType")
        if is_rtx(codec) or not isinstance(pt, int) or pt in repaired or not free:
            continue
        out.append({"mimeType": "video/rtx", "payloadType": free.pop(0),
                    "clockRate": codec.get("clockRate", 90000), "parameters": {"apt": pt},
                    "rtcpFeedback": []})
    return out


class Peer:
    def __init__(self, room, peer_id, ws, query):
        self.room = room
        self.id = peer_id
        self.ws = ws
        self.mode = query.get("mode", "")
        self.peer_type = query.get("peerType", "")
        self.display_name = None
        self.device = None
        self.meta_data = None
        self.joined = False
        self.closing_reason = None
        self.received = 0
        self.transports = {}
        self.producers = {}
        self.consumers = {}
        self.data_producers = {}
        self.data_consumers = {}
        self.subscriptions = set()
        self.next_request_id = secrets.randbelow(1000) * 1000
        self.pending = {}
        self.gone = asyncio.Event()
        # Set by the peer's `close` request: every message after it is a violation.
        self.closed = False
        self.after_close = 0

    def peer_data(self):
        return {"id": self.id, "displayName": self.display_name, "device": self.device,
                "peerType": self.peer_type or None, "mode": self.mode or None,
                "metaData": self.meta_data}

    def recv_transport(self):
        for t in self.transports.values():
            if t.consuming:
                return t
        return None

    def describe(self):
        return {
            "id": self.id, "room": self.room.id, "joined": self.joined,
            "transports": [{"id": t.id, "producing": t.producing, "consuming": t.consuming,
                            "connected": t.connected} for t in self.transports.values()],
            "producers": [{"id": p.id, "kind": p.kind} for p in self.producers.values()],
            "consumers": [{"id": c.id, "producerId": c.producer.id, "kind": c.kind,
                           "paused": c.paused} for c in self.consumers.values()],
            "dataProducers": [{"id": d.id, "label": d.label,
                               "streamId": d.sctp_stream_parameters.get("streamId")}
                              for d in self.data_producers.values()],
            "dataConsumers": [{"id": d.id, "dataProducerId": d.data_producer.id,
                               "streamId": d.sctp_stream_parameters.get("streamId")}
                              for d in self.data_consumers.values()],
            "subscriptions": sorted(self.subscriptions),
            "closed": self.closed, "afterClose": self.after_close,
        }


class Room:
    def __init__(self, room_id, token):
        self.id = room_id
        self.token = token
        self.peers = {}
        self.persisted = {}

    def others(self, peer):
        return [p for p in self.peers.values() if p is not peer and p.joined]


class Server:
    """Every room of the stand-in, the protoo handling and the commands of the tests."""

    def __init__(self, rooms, emit, media=None, faults=None, entry_decision="allowed",
                 auto_consume=True):
        self.rooms = rooms
        self.emit = emit
        self.media = media or FakeMedia(emit)
        self.faults = faults or Faults()
        self.entry_decision = entry_decision
        self.auto_consume = auto_consume
        # Messages that peers sent after their own `close` request, all rooms together.
        self.after_close = 0

    # ---- lookup ----

    def find_peer(self, name):
        """`name` is a peer id, or "room/peer" when two rooms hold the same id."""
        room_id, _, peer_id = name.rpartition("/")
        for room in self.rooms.values():
            if room_id and room.id != room_id:
                continue
            if peer_id in room.peers:
                return room.peers[peer_id]
        raise RequestError(404, "no peer " + name)

    def check_query(self, query):
        """None when the query names a room, a peer and the room's secret; else why not."""
        room = self.rooms.get(query.get("roomId"))
        if room is None:
            return "unknown roomId"
        if not query.get("peerId"):
            return "missing peerId"
        if query.get("secret") != room.token:
            return "wrong secret"
        return None

    # ---- sending ----

    async def send(self, peer, message):
        self.emit({"event": "send", "peer": peer.id, "message": message})
        try:
            await peer.ws.send(dumps(message))
        except Exception as e:  # the connection went away meanwhile
            self.emit({"event": "send-failed", "peer": peer.id, "reason": str(e)})

    async def notify(self, peer, method, data):
        await self.send(peer, {"notification": True, "method": method, "data": data})

    async def request(self, peer, method, data, wait=True):
        """Sends a server request; with `wait`, returns the answer message."""
        peer.next_request_id += 1
        rid = peer.next_request_id
        future = asyncio.get_running_loop().create_future()
        peer.pending[rid] = (method, future)
        await self.send(peer, {"request": True, "id": rid, "method": method, "data": data})
        if not wait:
            return rid
        done, _ = await asyncio.wait({future, asyncio.ensure_future(peer.gone.wait())},
                                     return_when=asyncio.FIRST_COMPLETED)
        return future.result() if future in done else None

    # ---- connections ----

    async def serve_peer(self, ws, query):
        room = self.rooms[query["roomId"]]
        peer_id = query["peerId"]
        old = room.peers.get(peer_id)
        if old is not None:
            self.emit({"event": "replaced", "peer": peer_id, "room": room.id})
            await self.peer_gone(old, REASON_WEBSOCKET_DISCONNECTED)
            old.ws.transport.abort()
        peer = Peer(room, peer_id, ws, query)
        room.peers[peer_id] = peer
        self.emit({"event": "connect", "peer": peer_id, "room": room.id,
                   "mode": query.get("mode"), "peerType": query.get("peerType"),
                   "subprotocol": ws.subprotocol})
        code = None
        try:
            async for text in ws:
                peer.received += 1
                if self.faults.drop_after(peer.id, peer.received):
                    self.emit({"event": "fault", "peer": peer.id, "action": "dropAfter"})
                    ws.transport.abort()
                    break
                if peer.closed:
                    self.flag_after_close(peer, text)
                if isinstance(text, bytes):
                    self.emit({"event": "binary", "peer": peer.id, "length": len(text)})
                    continue
                await self.on_text(peer, text)
        except Exception as e:
            self.emit({"event": "connection-error", "peer": peer.id, "reason": str(e)})
        finally:
            code = ws.close_code
            self.emit({"event": "disconnect", "peer": peer.id, "room": room.id,
                       "code": code, "t": time.monotonic()})
            if room.peers.get(peer_id) is peer:
                reason = peer.closing_reason or REASON_WEBSOCKET_DISCONNECTED
                await self.peer_gone(peer, reason)

    def flag_after_close(self, peer, text):
        """A message that came after the peer's `close`: counted and reported (a real room
        flags it too)."""
        peer.after_close += 1
        self.after_close += 1
        what = {"event": "after-close", "peer": peer.id, "room": peer.room.id,
                "count": self.after_close}
        try:
            msg = json.loads(text) if isinstance(text, str) else None
        except ValueError:
            msg = None
        if isinstance(msg, dict):
            what["method"] = msg.get("method")
            data = msg.get("data")
            if isinstance(data, dict) and "topic" in data:
                what["topic"] = data.get("topic")
                what["message"] = data.get("message")
        self.emit(what)

    async def peer_gone(self, peer, reason):
        room = peer.room
        if room.peers.get(peer.id) is peer:
            del room.peers[peer.id]
        peer.gone.set()
        for rid, (method, future) in list(peer.pending.items()):
            if not future.done():
                future.set_result(None)
        await self.drop_media_of(peer)
        if peer.joined:
            peer.joined = False
            for other in room.others(peer):
                await self.notify(other, "peerClosed", {"peerId": peer.id, "reason": reason})

    async def on_text(self, peer, text):
        try:
            msg = json.loads(text)
        except ValueError:
            msg = None
        if not isinstance(msg, dict):
            self.emit({"event": "unparsed", "peer": peer.id, "text": text})
            return
        if msg.get("response") is True:
            self.on_answer(peer, msg)
        elif msg.get("request") is True:
            self.emit({"event": "request", "peer": peer.id, "method": msg.get("method"),
                       "id": msg.get("id"), "data": msg.get("data")})
            asyncio.ensure_future(self.on_request(peer, msg))
        elif msg.get("notification") is True:
            self.emit({"event": "notification", "peer": peer.id,
                       "method": msg.get("method"), "data": msg.get("data")})
        else:
            self.emit({"event": "unparsed", "peer": peer.id, "text": text})

    def on_answer(self, peer, msg):
        rid = msg.get("id")
        method, future = peer.pending.pop(rid, (None, None))
        out = {"event": "answer", "peer": peer.id, "id": rid, "method": method,
               "ok": msg.get("ok", True)}
        for key in ("data", "errorCode", "errorReason"):
            if key in msg:
                out[key] = msg[key]
        self.emit(out)
        if future is not None and not future.done():
            future.set_result(msg)

    async def on_request(self, peer, msg):
        rid, method, data = msg.get("id"), msg.get("method"), msg.get("data")
        fault = self.faults.for_request(peer.id, method)
        if fault is not None:
            self.emit({"event": "fault", "peer": peer.id, "method": method,
                       "rule": fault})
            if fault.get("drop"):
                peer.ws.transport.abort()
                return
            if fault.get("close"):
                await peer.ws.close()
                return
            if fault.get("silent"):
                return
            if "reject" in fault:
                reject = fault["reject"] if isinstance(fault["reject"], dict) else {}
                await self.send(peer, {"response": True, "id": rid, "ok": False,
                                       "errorCode": reject.get("errorCode", 500),
                                       "errorReason": reject.get("errorReason", "rejected")})
                return
            if "delayMs" in fault:
                await asyncio.sleep(float(fault["delayMs"]) / 1000)
        handler = getattr(self, "on_" + str(method), None)
        after = []
        try:
            if handler is None:
                result = {}
            else:
                result = await handler(peer, data if data is not None else {}, after)
        except RequestError as e:
            await self.send(peer, {"response": True, "id": rid, "ok": False,
                                   "errorCode": e.code, "errorReason": e.reason})
            return
        except Exception as e:  # a bug of the stand-in: say so rather than hang
            self.emit({"event": "internal-error", "peer": peer.id, "method": method,
                       "reason": repr(e)})
            await self.send(peer, {"response": True, "id": rid, "ok": False,
                                   "errorCode": 500, "errorReason": repr(e)})
            return
        await self.send(peer, {"response": True, "id": rid, "ok": True,
                               "data": result if result is not None else {}})
        for step in after:
            await step()

    # ---- request handlers; each returns the response data ----

    def transport_of(self, peer, data):
        transport = peer.transports.get(data.get("transportId"))
        if transport is None:
            raise RequestError(404, "transport not found")
        return transport

    async def on_getRouterRtpCapabilities(self, peer, data, after):
        return ROUTER_RTP_CAPABILITIES

    async def on_createWebRtcTransport(self, peer, data, after):
        transport = Transport(peer, new_id(), bool(data.get("producing")),
                              bool(data.get("consuming")))
        params = await self.media.create_transport(peer, transport, data)
        peer.transports[transport.id] = transport
        return params

    async def on_connectWebRtcTransport(self, peer, data, after):
        transport = self.transport_of(peer, data)
        if transport.connected:
            raise RequestError(409, "transport already connected")
        dtls = data.get("dtlsParameters")
        if not isinstance(dtls, dict) or not isinstance(dtls.get("fingerprints"), list):
            raise RequestError(400, "missing dtlsParameters")
        transport.connected = True
        transport.dtls_parameters = dtls
        await self.media.connect_transport(transport, dtls)
        return {}

    async def on_requestEntry(self, peer, data, after):
        if isinstance(data.get("displayName"), str):
            peer.display_name = data["displayName"]
        decision = self.entry_decision
        if decision == "none":
            return {}

        async def answer():
            await self.notify(peer, "entryResponded", {
                "id": peer.id, "peerId": peer.id, "decision": decision,
                "allowed": decision.lower() == "allowed", "sessionId": new_id()})
        after.append(answer)
        return {}

    async def on_join(self, peer, data, after):
        if peer.joined:
            raise RequestError(409, "already joined")
        if isinstance(data.get("displayName"), str):
            peer.display_name = data["displayName"]
        peer.device = data.get("deviceInfo")
        peer.meta_data = data.get("metaData")
        if isinstance(data.get("mode"), str):
            peer.mode = data["mode"]
        room = peer.room
        others = room.others(peer)
        peer.joined = True

        async def announce():
            for other in others:
                await self.notify(other, "newPeer", peer.peer_data())
            if self.auto_consume:
                for other in others:
                    for producer in list(other.producers.values()):
                        await self.offer_consumer(peer, producer)
                    for data_producer in list(other.data_producers.values()):
                        await self.offer_data_consumer(peer, data_producer)
        after.append(announce)
        return {"peers": [o.peer_data() for o in others]}

    async def on_produce(self, peer, data, after):
        transport = self.transport_of(peer, data)
        kind = data.get("kind")
        if kind not in ("audio", "video"):
            raise RequestError(400, "invalid kind")
        rtp = data.get("rtpParameters")
        if not isinstance(rtp, dict):
            raise RequestError(400, "missing rtpParameters")
        producer = Producer(peer, transport, new_id(), kind, rtp, data.get("appData"))
        await self.media.produce(producer)
        peer.producers[producer.id] = producer

        async def offer():
            if self.auto_consume:
                for other in peer.room.others(peer):
                    await self.offer_consumer(other, producer)
        after.append(offer)
        return {"id": producer.id}

    async def on_closeProducer(self, peer, data, after):
        producer = peer.producers.get(data.get("producerId"))
        if producer is None:
            raise RequestError(404, "producer not found")
        await self.close_producer(producer, notify_owner=False)
        return {}

    async def on_pauseProducer(self, peer, data, after):
        return {}

    async def on_resumeProducer(self, peer, data, after):
        return {}

    async def on_produceData(self, peer, data, after):
        transport = self.transport_of(peer, data)
        sctp = data.get("sctpStreamParameters")
        if not isinstance(sctp, dict) or not isinstance(sctp.get("streamId"), int):
            raise RequestError(400, "missing sctpStreamParameters.streamId")
        label = data.get("label") if isinstance(data.get("label"), str) else ""
        protocol = data.get("protocol") if isinstance(data.get("protocol"), str) else ""
        data_producer = DataProducer(peer, transport, new_id(), label, protocol, sctp,
                                     data.get("appData", {}))
        await self.media.produce_data(data_producer)
        peer.data_producers[data_producer.id] = data_producer

        async def offer():
            if self.auto_consume:
                for other in peer.room.others(peer):
                    await self.offer_data_consumer(other, data_producer)
        after.append(offer)
        return {"id": data_producer.id}

    def consumer_of(self, peer, data):
        consumer = peer.consumers.get(data.get("consumerId"))
        if consumer is None:
            raise RequestError(404, "consumer not found")
        return consumer

    async def on_resumeConsumer(self, peer, data, after):
        consumer = self.consumer_of(peer, data)
        consumer.paused = False
        await self.media.resume_consumer(consumer)
        return {}

    async def on_pauseConsumer(self, peer, data, after):
        consumer = self.consumer_of(peer, data)
        consumer.paused = True
        await self.media.pause_consumer(consumer)
        return {}

    async def on_requestConsumerKeyFrame(self, peer, data, after):
        consumer = self.consumer_of(peer, data)
        await self.media.request_key_frame(consumer)
        return {}

    async def on_setConsumerPreferredLayers(self, peer, data, after):
        self.consumer_of(peer, data)
        return {}

    async def on_pubsubSubscribe(self, peer, data, after):
        topic = data.get("topic")
        if not isinstance(topic, str):
            raise RequestError(400, "missing topic")
        peer.subscriptions.add(topic)
        return {"messages": list(peer.room.persisted.get(topic, []))}

    async def on_pubsubUnsubscribe(self, peer, data, after):
        peer.subscriptions.discard(data.get("topic"))
        return {}

    async def on_pubsubPublish(self, peer, data, after):
        topic = data.get("topic")
        if not isinstance(topic, str):
            raise RequestError(400, "missing topic")
        options = data.get("options") if isinstance(data.get("options"), dict) else {}
        message = {"topic": topic, "message": data.get("message"), "senderId": peer.id,
                   "sender_name": peer.display_name, "timestamp": int(time.time() * 1000),
                   "payload": data.get("payload")}
        if options.get("persist") is True:
            peer.room.persisted.setdefault(topic, []).append(message)
        send_only = options.get("sendOnly")
        targets = [p for p in peer.room.peers.values() if topic in p.subscriptions]
        if isinstance(send_only, list):
            targets = [p for p in targets if p.id in send_only]

        async def deliver():
            for target in targets:
                await self.notify(target, "pubsubMessage", message)
        after.append(deliver)
        return {}

    async def on_close(self, peer, data, after):
        peer.closing_reason = REASON_MANUAL_LEAVE
        peer.closed = True
        self.emit({"event": "closed", "peer": peer.id, "room": peer.room.id,
                   "t": time.monotonic()})
        # As the real room does: once it has answered, the peer's transports (and what runs
        # on them) are torn down; the others hear of the peer when its socket closes.
        after.append(lambda: self.drop_media_of(peer))
        return {}

    async def drop_media_of(self, peer):
        for producer in list(peer.producers.values()):
            await self.close_producer(producer, notify_owner=False)
        for data_producer in list(peer.data_producers.values()):
            await self.close_data_producer(data_producer)
        for consumer in list(peer.consumers.values()):
            await self.drop_consumer(consumer)
        for data_consumer in list(peer.data_consumers.values()):
            data_consumer.data_producer.consumers.pop(data_consumer.id, None)
            peer.data_consumers.pop(data_consumer.id, None)
            await self.media.close_data_consumer(data_consumer)
        for transport_id, transport in list(peer.transports.items()):
            peer.transports.pop(transport_id, None)
            await self.media.close_transport(transport)

    # ---- what the room does by itself ----

    async def offer_consumer(self, peer, producer):
        """Creates a consumer of `producer` for `peer` and sends it newConsumer."""
        transport = peer.recv_transport()
        if transport is None or producer.id not in producer.peer.producers:
            return
        rtp = consumer_rtp_parameters(producer, transport.next_mid)
        transport.next_mid += 1
        consumer = Consumer(peer, transport, new_id(), producer, rtp)
        await self.media.consume(consumer)
        peer.consumers[consumer.id] = consumer
        producer.consumers[consumer.id] = consumer
        answer = await self.request(peer, "newConsumer", {
            "peerId": producer.peer.id, "producerId": producer.id, "id": consumer.id,
            "kind": producer.kind, "rtpParameters": rtp, "appData": producer.app_data})
        if answer is None or answer.get("ok") is False:
            await self.drop_consumer(consumer)

    async def offer_data_consumer(self, peer, data_producer):
        transport = peer.recv_transport()
        if transport is None or data_producer.id not in data_producer.peer.data_producers:
            return
        stream_id = transport.next_stream_id
        transport.next_stream_id += 1
        consumer = DataConsumer(peer, transport, new_id(), data_producer, stream_id)
        await self.media.consume_data(consumer)
        peer.data_consumers[consumer.id] = consumer
        data_producer.consumers[consumer.id] = consumer
        answer = await self.request(peer, "newDataConsumer", {
            "id": consumer.id, "dataProducerId": data_producer.id,
            "sctpStreamParameters": consumer.sctp_stream_parameters,
            "peerId": data_producer.peer.id, "label": data_producer.label,
            "protocol": data_producer.protocol, "appData": data_producer.app_data})
        if answer is None or answer.get("ok") is False:
            data_producer.consumers.pop(consumer.id, None)
            peer.data_consumers.pop(consumer.id, None)
            await self.media.close_data_consumer(consumer)

    async def drop_consumer(self, consumer):
        consumer.producer.consumers.pop(consumer.id, None)
        consumer.peer.consumers.pop(consumer.id, None)
        await self.media.close_consumer(consumer)

    async def close_producer(self, producer, notify_owner):
        producer.peer.producers.pop(producer.id, None)
        for consumer in list(producer.consumers.values()):
            await self.drop_consumer(consumer)
            if not consumer.peer.gone.is_set():
                await self.notify(consumer.peer, "consumerClosed",
                                  {"consumerId": consumer.id, "peerId": producer.peer.id})
        await self.media.close_producer(producer)

    async def close_data_producer(self, data_producer):
        data_producer.peer.data_producers.pop(data_producer.id, None)
        for consumer in list(data_producer.consumers.values()):
            consumer.peer.data_consumers.pop(consumer.id, None)
            await self.media.close_data_consumer(consumer)

    # ---- commands of the tests ----

    def describe(self):
        return {"rooms": [{"id": r.id, "peers": [p.describe() for p in r.peers.values()],
                           "persisted": r.persisted} for r in self.rooms.values()],
                "afterClose": self.after_close, **self.media.describe()}
