"""The stand-in's forwarding side against GStreamer's webrtcbin, the WebRTC stack of the
C++ room client: ICE (libnice against the stand-in's ICE lite), DTLS roles, SRTP and SCTP
on both transports, VP8 from one webrtcbin relayed to another, data messages both ways."""
import asyncio
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Client, StandIn, run  # noqa: E402
import webrtcbin_peer as wp  # noqa: E402

from gi.repository import GLib, GstWebRTC  # noqa: E402

SDP = GstWebRTC.WebRTCSDPType


async def until(predicate, timeout=15):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while not predicate():
        if loop.time() > deadline:
            raise TimeoutError("condition not met")
        await asyncio.sleep(0.05)


def test_webrtcbin_peers_exchange_video_and_data_through_the_standin():
    async def scenario(s):
        loop = asyncio.get_running_loop()

        def blocking(fn, *args):
            return loop.run_in_executor(None, fn, *args)

        alice = await Client.connect(s, "alice")
        send_params = await alice.request("createWebRtcTransport",
                                          {"producing": True, "consuming": False})
        await alice.request("join", {"displayName": "alice"})
        sender = wp.WebrtcbinPeer(video=True)
        lanes = [sender.data_channel("reliable_data_producer", 0),
                 sender.data_channel("unreliable_data_producer", 1, False, 0)]
        offer = await blocking(sender.create_offer)
        await blocking(sender.set_remote, SDP.ANSWER, wp.send_answer(offer, send_params))
        await alice.request("connectWebRtcTransport", {
            "transportId": send_params["id"], "dtlsParameters": wp.dtls_parameters(offer)})
        producer = await alice.request("produce", {
            "transportId": send_params["id"], "kind": "video", "appData": {},
            "rtpParameters": wp.video_rtp_parameters(offer)})
        for lane, stream in zip(lanes, ({"ordered": True, "streamId": 0},
                                        {"maxRetransmits": 0, "ordered": False,
                                         "streamId": 1})):
            await alice.request("produceData", {
                "transportId": send_params["id"], "label": lane.props.label, "protocol": "",
                "appData": {}, "sctpStreamParameters": stream})
        await s.event(lambda e: e.get("what") == "transport" and e.get("peer") == "alice"
                      and e.get("state") == "dtls-connected", timeout=20)
        first_in = await s.event(lambda e: e.get("what") == "first-rtp-in", timeout=20)
        assert first_in["producer"] == producer["id"]

        bob = await Client.connect(s, "bob")
        recv_params = await bob.request("createWebRtcTransport",
                                        {"producing": False, "consuming": True})
        await bob.request("join", {"displayName": "bob"})
        consumer = (await bob.server_request("newConsumer"))["data"]
        data_consumers = [(await bob.server_request("newDataConsumer"))["data"]
                          for _ in range(2)]
        receiver = wp.WebrtcbinPeer()
        for d in data_consumers:
            receiver.data_channel(d["label"], d["sctpStreamParameters"]["streamId"])
        await blocking(receiver.set_remote, SDP.OFFER,
                       wp.recv_offer(recv_params, [consumer], data=True))
        answer = await blocking(receiver.create_answer)
        await bob.request("connectWebRtcTransport", {
            "transportId": recv_params["id"], "dtlsParameters": wp.dtls_parameters(answer)})
        await bob.request("resumeConsumer", {"consumerId": consumer["id"]})
        await s.event(lambda e: e.get("what") == "transport" and e.get("peer") == "bob"
                      and e.get("state") == "dtls-connected", timeout=20)
        await s.event(lambda e: e.get("what") == "first-rtp-out", timeout=20)
        await until(lambda: receiver.received_buffers > 0)

        await until(lambda: all(c.props.ready_state == GstWebRTC.WebRTCDataChannelState.OPEN
                                for c in lanes))
        lanes[0].emit("send-string", "hello")
        lanes[1].emit("send-data", GLib.Bytes.new(b"\x00\x01binary"))
        await until(lambda: len(receiver.messages) >= 2)
        assert sorted(receiver.messages) == [("reliable_data_producer", "hello"),
                                             ("unreliable_data_producer", b"\x00\x01binary")]
        sender.stop()
        receiver.stop()

    # STANDIN_DEBUG=aiortc.rtcsctptransport,... logs those loggers of the stand-in.
    debug = [n for n in os.environ.get("STANDIN_DEBUG", "").split(",") if n]
    with StandIn("--media", *["--debug=" + n for n in debug]) as s:
        run(scenario(s), timeout=90)
