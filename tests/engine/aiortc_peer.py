"""An independent WebRTC peer (aiortc) for the engine adapter's interop test.

Signalling goes through files in the directory given as the only argument: the adapter
writes offer.sdp; this peer answers into answer.sdp. It then reports on standard output:
  ANSWER ready
  FRAMES <decoded> STAMPED <packets with the capture-time extension> OF <packets>
  DC <text>             for every data-channel message, which it also echoes back as
                        "echo:<text>" on the same channel ("empties" after an empty binary
                        and an empty text message).
Only loopback candidates are gathered. It exits after 60 s or when stdin-less parent dies.
"""
import asyncio
import os
import struct
import sys

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc import rtp as aiortc_rtp

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

CAPTURE_TIME_ID = 7
stats = {"packets": 0, "stamped": 0, "capture": None}

_original_get = aiortc_rtp.HeaderExtensionsMap.get


def _get(self, extension_profile, extension_value):
    stats["packets"] += 1
    for x_id, x_value in aiortc_rtp.unpack_header_extensions(extension_profile, extension_value):
        if x_id == CAPTURE_TIME_ID and len(x_value) >= 8:
            stats["stamped"] += 1
            stats["capture"] = struct.unpack("!Q", x_value[:8])[0]
    return _original_get(self, extension_profile, extension_value)


aiortc_rtp.HeaderExtensionsMap.get = _get


def say(line):
    print(line, flush=True)


async def main(folder):
    pc = RTCPeerConnection()
    channel = pc.createDataChannel("reliable", negotiated=True, id=0, ordered=True)

    @channel.on("message")
    def on_message(message):
        text = message if isinstance(message, str) else message.decode("utf-8", "replace")
        say(f"DC {text}")
        if text == "empties":
            # An empty message of each kind (each travels as one byte under its own
            # payload protocol identifier).
            channel.send(b"")
            channel.send("")
        channel.send("echo:" + text)

    decoded = 0

    async def consume(track):
        nonlocal decoded
        while True:
            try:
                await track.recv()
            except Exception:
                return
            decoded += 1
            if decoded % 10 == 0:
                say(f"FRAMES {decoded} STAMPED {stats['stamped']} OF {stats['packets']} "
                    f"CAPTURE {stats['capture']}")

    @pc.on("track")
    def on_track(track):
        if track.kind == "video":
            asyncio.ensure_future(consume(track))

    offer_path = os.path.join(folder, "offer.sdp")
    for _ in range(600):
        if os.path.exists(offer_path):
            break
        await asyncio.sleep(0.05)
    with open(offer_path) as f:
        offer = f.read()
    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
    await pc.setLocalDescription(await pc.createAnswer())
    tmp = os.path.join(folder, "answer.tmp")
    with open(tmp, "w") as f:
        f.write(pc.localDescription.sdp)
    os.rename(tmp, os.path.join(folder, "answer.sdp"))
    say("ANSWER ready")
    await asyncio.sleep(60)
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
