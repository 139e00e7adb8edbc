"""Self-tests of the room stand-in: configuration, signalling, room, faults, control.

scripts/test.sh runs them inside a private network namespace; run by hand they use the
host's 127.0.0.1.
"""
import asyncio
import base64
import json
import os
import sys
import time

import pytest
import websockets
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (  # noqa: E402
    AES_IV, AES_KEY, TOKEN, Client, StandIn, run)

ICE = [{"urls": ["turn:127.0.0.1:3478?transport=udp"], "username": "u", "credential": "c"},
       {"urls": "stun:127.0.0.1:3478"}]


def decipher(text):
    raw = base64.b64decode(text, validate=True)
    decryptor = Cipher(algorithms.AES(AES_KEY.encode()), modes.CBC(AES_IV.encode())).decryptor()
    padded = decryptor.update(raw) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return json.loads(unpadder.update(padded) + unpadder.finalize())


@pytest.fixture(scope="module")
def standin():
    with StandIn("--room", "room1", "--room", "room2=other-token",
                 "--ice-servers", json.dumps(ICE)) as s:
        yield s


def test_configuration_answer_carries_signalling_url_and_enciphered_ice_servers(standin):
    status, body = standin.post_config({"roomId": "room1"})
    assert status == 200
    data = body["data"]
    assert data["signalingUrl"] == "wss://127.0.0.1:%d" % standin.ws_port
    assert data["baseUrl"] == "127.0.0.1:%d" % standin.ws_port
    assert decipher(data["iceServers"]) == ICE
    assert set(data["observability"]) == {"jwt", "traces", "logs", "metaData"}
    event = standin.wait(lambda e: e.get("event") == "http" and e.get("status") == 200)
    assert event["authorization"] == TOKEN
    assert event["contentType"] == "application/json"
    assert event["body"] == {"roomId": "room1"}


@pytest.mark.parametrize("body,token,path,status", [
    ({"roomId": "room1"}, "wrong", None, 401),
    ({"roomId": "room1"}, None, None, 401),
    ({"roomId": "room2"}, TOKEN, None, 401),
    ({"roomId": "room2"}, "other-token", None, 200),
    ({"roomId": "nowhere"}, TOKEN, None, 404),
    (b"not json", TOKEN, None, 404),
    ({"roomId": "room1"}, TOKEN, "/infra/v1/meetings/other", 404),
])
def test_configuration_request_checks_room_token_and_path(standin, body, token, path, status):
    kwargs = {"path": path} if path else {}
    assert standin.post_config(body, token=token, **kwargs)[0] == status


def test_trace_endpoint_is_named_on_request_and_records_uploads():
    with StandIn("--traces") as s:
        status, body = s.post_config({"roomId": "room1"})
        endpoint = body["data"]["observability"]["traces"]["endPoint"]
        assert endpoint == "https://127.0.0.1:%d/v1/traces" % s.https_port
        assert s.post_config({"message": "m"}, path="/v1/traces") == (200, {})
        assert s.wait(lambda e: e.get("event") == "trace")["body"] == {"message": "m"}


def test_config_command_overrides_and_removes_keys():
    with StandIn() as s:
        s.command('config {"signalingUrl": null, "baseUrl": "", "iceServers": [1]}')
        status, body = s.post_config({"roomId": "room1"})
        assert status == 200
        assert "signalingUrl" not in body["data"]
        assert body["data"]["baseUrl"] == ""
        assert body["data"]["iceServers"] == [1]


@pytest.mark.parametrize("kwargs,subprotocols,reason", [
    ({"secret": "wrong"}, ["protoo"], "wrong secret"),
    ({"room": "nowhere"}, ["protoo"], "unknown roomId"),
    ({"room": "room2"}, ["protoo"], "wrong secret"),
    ({}, None, "no protoo subprotocol offered"),
])
def test_signalling_refuses_bad_query_or_subprotocol(standin, kwargs, subprotocols, reason):
    async def attempt():
        with pytest.raises(websockets.InvalidStatusCode) as e:
            await websockets.connect(standin.ws_url("x", **kwargs), ssl=standin.context,
                                     subprotocols=subprotocols)
        assert e.value.status_code == 403
    run(attempt())
    standin.wait(lambda e: e.get("event") == "refused" and e.get("reason") == reason)


async def join(standin, peer, display=None, produce=True, data=True, **kwargs):
    """A room client's join: transports, entry, join, media and data producers."""
    c = await Client.connect(standin, peer, **kwargs)
    caps = await c.request("getRouterRtpCapabilities")
    send = await c.request("createWebRtcTransport", {
        "consuming": False, "forceTcp": False, "producing": True,
        "sctpCapabilities": {"numStreams": {"MIS": 1024, "OS": 1024}}})
    recv = await c.request("createWebRtcTransport", {
        "consuming": True, "forceTcp": False, "producing": False,
        "sctpCapabilities": {"numStreams": {"MIS": 1024, "OS": 1024}}})
    await c.request("requestEntry", {"displayName": display or peer})
    joined = await c.request("join", {"displayName": display or peer, "mode": "SEND_AND_RECV",
                                      "autoConsume": True, "device": "Unknown",
                                      "deviceInfo": {"platform": "server"}, "metaData": None,
                                      "rtpCapabilities": None, "sctpCapabilities": None})
    c.caps, c.send, c.recv, c.joined = caps, send, recv, joined
    dtls = {"fingerprints": [{"algorithm": "sha-256", "value": "AB:CD"}], "role": "auto"}
    await c.request("connectWebRtcTransport", {"transportId": send["id"],
                                               "dtlsParameters": dtls})
    if produce:
        c.producer = await c.request("produce", {
            "transportId": send["id"], "kind": "video", "appData": {"label": "cam0"},
            "rtpParameters": {"mid": "0", "codecs": [{"mimeType": "video/VP8",
                                                      "payloadType": 96, "clockRate": 90000}],
                              "headerExtensions": [{"uri": "urn:ietf:params:rtp-hdrext:sdes:mid",
                                                    "id": 1}],
                              "encodings": [{"ssrc": 1111}], "rtcp": {"cname": peer}}})
    if data:
        c.data_producers = [
            await c.request("produceData", {
                "appData": {}, "label": "reliable_data_producer", "protocol": "",
                "sctpStreamParameters": {"ordered": True, "streamId": 0},
                "transportId": send["id"]}),
            await c.request("produceData", {
                "appData": {}, "label": "unreliable_data_producer", "protocol": "",
                "sctpStreamParameters": {"maxRetransmits": 0, "ordered": False,
                                         "streamId": 1},
                "transportId": send["id"]}),
        ]
    return c


def test_transport_parameters_have_the_shape_the_client_reads(standin):
    async def scenario():
        c = await Client.connect(standin, "shape")
        t = await c.request("createWebRtcTransport", {"producing": True, "consuming": False})
        assert isinstance(t["id"], str) and t["id"]
        assert set(t["iceParameters"]) >= {"usernameFragment", "password", "iceLite"}
        for cand in t["iceCandidates"]:
            assert {"foundation", "priority", "ip", "protocol", "port", "type"} <= set(cand)
            assert cand["ip"] == "127.0.0.1"
        assert t["dtlsParameters"]["fingerprints"][0]["algorithm"] == "sha-256"
        assert t["dtlsParameters"]["role"] in ("auto", "client", "server")
        assert {"port", "maxMessageSize"} <= set(t["sctpParameters"])
        caps = await c.request("getRouterRtpCapabilities")
        assert {"codecs", "headerExtensions"} == set(caps)
        uris = {h["uri"] for h in caps["headerExtensions"]}
        assert "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time" in uris
        assert "video/VP8" in {codec["mimeType"] for codec in caps["codecs"]}
        bad = await c.request_raw("connectWebRtcTransport", {"transportId": "nope",
                                                             "dtlsParameters": {}})
        assert bad["ok"] is False and bad["errorReason"] == "transport not found"
        await c.close()
    run(scenario())


def test_two_peers_meet_consume_each_other_and_part():
    async def scenario(s):
        a = await join(s, "alice")
        entry = await a.notification("entryResponded")
        assert entry["data"]["decision"] == "allowed" and entry["data"]["id"] == "alice"
        assert a.joined == {"peers": []}
        b = await join(s, "bob", produce=False, data=False)
        assert [p["id"] for p in b.joined["peers"]] == ["alice"]
        assert set(b.joined["peers"][0]) == {"id", "displayName", "device", "peerType",
                                             "mode", "metaData"}
        new_peer = await a.notification("newPeer")
        assert new_peer["data"]["id"] == "bob"
        assert new_peer["data"]["displayName"] == "bob"

        consumer = await b.server_request("newConsumer")
        data = consumer["data"]
        assert set(data) == {"peerId", "producerId", "id", "kind", "rtpParameters",
                             "appData"}
        assert data["peerId"] == "alice" and data["producerId"] == a.producer["id"]
        assert data["kind"] == "video" and data["appData"] == {"label": "cam0"}
        assert data["rtpParameters"]["mid"] == "0"
        assert data["rtpParameters"]["encodings"][0]["ssrc"] != 1111
        streams = []
        for _ in range(2):
            dc = await b.server_request("newDataConsumer")
            assert set(dc["data"]) == {"id", "dataProducerId", "sctpStreamParameters",
                                       "peerId", "label", "protocol", "appData"}
            streams.append((dc["data"]["label"], dc["data"]["sctpStreamParameters"]))
        assert streams == [("reliable_data_producer", {"ordered": True, "streamId": 0}),
                           ("unreliable_data_producer",
                            {"maxRetransmits": 0, "ordered": False, "streamId": 1})]
        await s.event(lambda e: e.get("event") == "answer" and e.get("peer") == "bob"
                      and e.get("method") == "newConsumer" and e.get("ok") is True)
        await b.request("resumeConsumer", {"consumerId": data["id"]})
        await b.request("requestConsumerKeyFrame", {"consumerId": data["id"]})

        await a.request("closeProducer", {"producerId": a.producer["id"]})
        closed = await b.notification("consumerClosed")
        assert closed["data"] == {"consumerId": data["id"], "peerId": "alice"}

        await b.request("close")
        await b.close()
        gone = await a.notification("peerClosed")
        assert gone["data"] == {"peerId": "bob", "reason": 1101}
        await a.close()

    with StandIn() as s:
        run(scenario(s))
        s.wait(lambda e: e.get("event") == "disconnect" and e.get("peer") == "alice")


def test_a_dropped_peer_is_reported_as_disconnected():
    async def scenario(s):
        a = await join(s, "a", produce=False, data=False)
        await join(s, "b", produce=False, data=False)
        s.command("drop b")
        gone = await a.notification("peerClosed")
        assert gone["data"] == {"peerId": "b", "reason": 1001}
    with StandIn() as s:
        run(scenario(s))


def test_pubsub_delivers_to_subscribers_honours_send_only_and_persists():
    async def scenario(s):
        a = await join(s, "a", produce=False, data=False)
        b = await join(s, "b", produce=False, data=False)
        c = await join(s, "c", produce=False, data=False)
        for peer in (a, b, c):
            assert await peer.request("pubsubSubscribe", {"topic": "t"}) == {"messages": []}
        await a.request("pubsubPublish", {"topic": "t", "message": "{\"x\":1}",
                                          "options": {"sendOnly": ["c"]}, "payload": None})
        got = await c.notification("pubsubMessage")
        assert set(got["data"]) == {"topic", "message", "senderId", "sender_name",
                                    "timestamp", "payload"}
        assert got["data"]["message"] == "{\"x\":1}" and got["data"]["senderId"] == "a"
        await a.request("pubsubPublish", {"topic": "t", "message": "all", "options": None,
                                          "payload": None})
        for peer in (a, b, c):
            assert (await peer.notification("pubsubMessage"))["data"]["message"] == "all"
        assert b.notifications.empty()  # b saw only the second one
        await a.request("pubsubPublish", {"topic": "r", "message": "kept",
                                          "options": {"persist": True}, "payload": None})
        history = await b.request("pubsubSubscribe", {"topic": "r"})
        assert [m["message"] for m in history["messages"]] == ["kept"]
    with StandIn() as s:
        run(scenario(s))


@pytest.mark.parametrize("rule,check", [
    ({"method": "join", "reject": {"errorCode": 403, "errorReason": "no entry"}}, "reject"),
    ({"method": "getRouterRtpCapabilities", "delayMs": 300}, "delay"),
    ({"method": "getRouterRtpCapabilities", "silent": True}, "silent"),
    ({"method": "getRouterRtpCapabilities", "drop": True}, "drop"),
    ({"dropAfter": 1}, "dropAfter"),
    ({"method": "join", "reject": {}, "times": 1, "peer": "f"}, "once"),
])
def test_fault_rules(rule, check):
    async def scenario(s):
        c = await Client.connect(s, "f")
        if check in ("reject", "once"):
            first = await c.request_raw("join", {"displayName": "f"})
            assert first["ok"] is False
            if check == "reject":
                assert (first["errorCode"], first["errorReason"]) == (403, "no entry")
            else:
                assert (await c.request_raw("join", {}))["ok"] is True
        elif check == "delay":
            start = time.monotonic()
            await c.request("getRouterRtpCapabilities")
            assert time.monotonic() - start >= 0.3
        elif check == "silent":
            with pytest.raises(asyncio.TimeoutError):
                await c.request("getRouterRtpCapabilities", timeout=0.5)
            assert await c.request("join", {}) == {"peers": []}
        else:
            if check == "dropAfter":
                await c.request("getRouterRtpCapabilities")
            with pytest.raises(ConnectionError):
                await c.request("getRouterRtpCapabilities")
            assert c.ws.close_code == 1006  # no close handshake
    with StandIn("--fault", json.dumps(rule)) as s:
        run(scenario(s))
        s.wait(lambda e: e.get("event") == "fault")


def test_faults_from_a_file_and_for_the_configuration_request(tmp_path):
    path = tmp_path / "faults.json"
    path.write_text(json.dumps([{"config": {"status": 503}, "times": 1}]))
    with StandIn("--faults", str(path)) as s:
        assert s.post_config({"roomId": "room1"})[0] == 503
        assert s.post_config({"roomId": "room1"})[0] == 200
        s.command('fault {"config": {"status": 200, "body": "{}"}}')
        assert s.post_config({"roomId": "room1"}) == (200, {})


def test_commands_send_notifications_and_server_requests_and_record_answers():
    async def scenario(s):
        c = await Client.connect(s, "p", accept=False)
        s.command('notify p meetingStateChanged {"status": "STARTED"}')
        note = await c.notification("meetingStateChanged")
        assert note["data"] == {"status": "STARTED"}
        sent = s.command('request p enableWebcam {"peerId": "p"}')
        req = await c.server_request("enableWebcam")
        assert req["id"] == sent["id"] and req["data"] == {"peerId": "p"}
        await c.ws.send(json.dumps({"response": True, "id": req["id"], "ok": False,
                                    "errorCode": 500, "errorReason": "nah"}))
        answer = await s.event(lambda e: e.get("event") == "answer"
                               and e.get("id") == req["id"])
        assert answer["method"] == "enableWebcam" and answer["ok"] is False
        assert answer["errorReason"] == "nah"
        with pytest.raises(RuntimeError):
            s.command("notify nobody x {}")
        with pytest.raises(RuntimeError):
            s.command("frobnicate")
        state = s.command("state")
        assert state["rooms"][0]["peers"][0]["id"] == "p"
        s.command("close p")
        await asyncio.wait_for(c.reader, 5)
        assert c.ws.close_code == 1000
    with StandIn("--entry", "none") as s:
        run(scenario(s))


def test_stops_at_end_of_stdin_and_on_quit():
    s = StandIn()
    s.proc.stdin.close()
    assert s.proc.wait(10) == 0
    s = StandIn()
    s.proc.stdin.write("quit\n")
    s.proc.stdin.flush()
    assert s.proc.wait(10) == 0
    s.stop()


def test_tcp_control_port_takes_the_same_commands():
    import socket
    with StandIn("--control", "tcp") as s:
        port = int(s.extra_ready[0])
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            sock.sendall(b"state\n")
            reply = json.loads(sock.makefile().readline())
            assert reply["event"] == "done" and reply["rooms"][0]["id"] == "room1"
            sock.sendall(b"quit\n")
        assert s.proc.wait(10) == 0


def test_a_message_after_close_is_flagged_and_counted():
    async def scenario(s):
        c = await Client.connect(s, "p")
        await c.request("getRouterRtpCapabilities")
        await c.request("close")
        await s.event(lambda e: e.get("event") == "closed" and e.get("peer") == "p")
        assert s.command("state")["afterClose"] == 0
        await c.request("pubsubPublish", {"topic": "t", "message": "late", "options": None})
        flagged = await s.event(lambda e: e.get("event") == "after-close")
        assert flagged["peer"] == "p" and flagged["method"] == "pubsubPublish"
        assert flagged["topic"] == "t" and flagged["message"] == "late"
        state = s.command("state")
        assert state["afterClose"] == 1
        assert state["rooms"][0]["peers"][0]["afterClose"] == 1
        await c.close()
    with StandIn() as s:
        run(scenario(s))
