"""A scripted signalling peer for the room client's message-loop tests (127.0.0.1 only).

Prints "PORT <n>" once it listens. The test drives it through its own requests:
  push      send each message of data["messages"] (notifications and server requests,
            written as given), then answer ok
  answers   answer ok with every response the client has sent so far (the answers to
            pushed server requests), in arrival order
  requests  answer ok with every other request the client has sent so far ({"method",
            "data"}), in arrival order
  script    data["fail"]: {method: reason} makes later requests of that method fail;
            data["delay_ms"]: {method: ms} delays their answers
Any other request is recorded and answered ok with {} (or failed or delayed as scripted).
"""
import asyncio
import json

import websockets


def dumps(value):
    return json.dumps(value, separators=(",", ":"))


async def handle(ws, path=None):
    answers, requests = [], []
    fail, delay = {}, {}
    async for text in ws:
        if isinstance(text, bytes):
            continue
        msg = json.loads(text)
        if msg.get("response"):
            answers.append(msg)
            continue
        rid, method, data = msg.get("id"), msg.get("method"), msg.get("data")

        async def ok(payload=None):
            await ws.send(dumps({"response": True, "id": rid, "ok": True,
                                 "data": {} if payload is None else payload}))

        if method == "push":
            for m in data["messages"]:
                await ws.send(dumps(m))
            await ok()
        elif method == "answers":
            await ok(answers)
        elif method == "requests":
            await ok(requests)
        elif method == "script":
            fail.update(data.get("fail", {}))
            delay.update(data.get("delay_ms", {}))
            await ok()
        else:
            requests.append({"method": method, "data": data})

            async def answer(rid=rid, method=method):
                if method in delay:
                    await asyncio.sleep(delay[method] / 1000)
                if method in fail:
                    await ws.send(dumps({"response": True, "id": rid, "ok": False,
                                         "errorCode": 500, "errorReason": fail[method]}))
                else:
                    await ws.send(dumps({"response": True, "id": rid, "ok": True, "data": {}}))
            asyncio.ensure_future(answer())


async def main():
    async with websockets.serve(handle, "127.0.0.1", 0, subprotocols=["protoo"]) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"PORT {port}", flush=True)
        await asyncio.Future()


asyncio.run(main())
