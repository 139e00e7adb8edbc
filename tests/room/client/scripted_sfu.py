"""A scripted forwarding-unit signalling peer for the room client's tests (127.0.0.1 only).

Prints "PORT <n>" once it listens. Every request the client sends is recorded and
answered by the script:
  - a queued reply for its method, when one was queued with "_script" (first in, first out);
  - otherwise the default: produce -> {"id": "producer-<n>"}, produceData ->
    {"id": "data-producer-<n>"}, anything else -> ok with {}.
Control requests (never recorded):
  _script  data {"method": m, "ok": bool, "data": any, "reason": text, "hold": bool}
           queues one reply for m ("hold": keep the request unanswered until "_release")
  _release answer the held requests
  _log     ok with the list of recorded requests [{"method", "data", "text"}], "text" being
           the exact frame text of the request's data as the client wrote it
  _clear   forget the recorded requests
"""
import asyncio
import json

import websockets


def dumps(value):
    return json.dumps(value, separators=(",", ":"))


def data_text(raw):
    """The exact text of the "data" member as it appears in the frame."""
    key = '"data":'
    start = raw.find(key)
    if start < 0:
        return None
    decoder = json.JSONDecoder()
    _, end = decoder.raw_decode(raw, start + len(key))
    return raw[start + len(key):end]


async def handle(ws, path=None):
    scripts = {}
    log = []
    held = []
    counters = {"produce": 0, "produceData": 0}

    async def answer(rid, reply):
        if reply.get("ok", True):
            out = {"response": True, "id": rid, "ok": True, "data": reply.get("data", {})}
        else:
            out = {"response": True, "id": rid, "ok": False, "errorCode": 500,
                   "errorReason": reply.get("reason", "refused")}
        await ws.send(dumps(out))

    async for text in ws:
        if isinstance(text, bytes):
            continue
        msg = json.loads(text)
        if not msg.get("request"):
            continue
        rid, method, data = msg.get("id"), msg.get("method"), msg.get("data")
        if method == "_script":
            scripts.setdefault(data["method"], []).append(data)
            await answer(rid, {})
            continue
        if method == "_release":
            for hid, reply in held:
                await answer(hid, reply)
            held.clear()
            await answer(rid, {})
            continue
        if method == "_log":
            await answer(rid, {"data": log})
            continue
        if method == "_clear":
            log.clear()
            await answer(rid, {})
            continue
        log.append({"method": method, "data": data, "text": data_text(text)})
        queue = scripts.get(method)
        if queue:
            reply = queue.pop(0)
        elif method in counters:
            counters[method] += 1
            prefix = "producer" if method == "produce" else "data-producer"
            reply = {"data": {"id": f"{prefix}-{counters[method]}"}}
        else:
            reply = {}
        if reply.get("hold"):
            held.append((rid, reply))
            continue
        await answer(rid, reply)


async def main():
    async with websockets.serve(handle, "127.0.0.1", 0, subprotocols=["protoo"]) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"PORT {port}", flush=True)
        await asyncio.Future()


asyncio.run(main())
