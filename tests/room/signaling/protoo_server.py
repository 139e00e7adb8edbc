"""A scripted protoo server for the signalling client's tests (127.0.0.1 only).

Prints "PORT <n>" once it listens. Each request's method picks what the server does:
  echo          answer ok with what it saw: data, path, offered subprotocols, user agent
  fail          answer ok false with errorReason data["reason"] (none when absent)
  silent        never answer
  notify        send data["count"] notifications "n" {"i": i}, then answer ok
  serverRequest send a server request (id data["id"], method "sr"); echo the client's
                answer back as a notification "answer"; answer ok
  binary        send a binary frame, then answer ok
  garbage       send a text that is no protoo message, then answer ok
  dup           answer twice with the same id
  close         answer ok, then close the connection with a close handshake
  drop          answer nothing and drop the TCP connection without a close frame
  later         answer ok after data["ms"] milliseconds
When the client ends the connection with a close frame without a status, prints
"CLOSED 1005".
"""
import argparse
import http
import asyncio
import json
import ssl

import websockets


def dumps(value):
    return json.dumps(value, separators=(",", ":"))


async def handle(ws, path=None):
    try:
        await answer(ws, path if path is not None else getattr(ws, "path", ""))
    except websockets.ConnectionClosed:
        # The client's close: websockets counts a close frame without a status (1005) as
        # an error.
        print(f"CLOSED {ws.close_code}", flush=True)


async def answer(ws, path):
    async for text in ws:
        if isinstance(text, bytes):
            continue
        msg = json.loads(text)
        if msg.get("response"):
            await ws.send(dumps({"notification": True, "method": "answer", "data": msg}))
            continue
        rid, method, data = msg.get("id"), msg.get("method"), msg.get("data")

        async def ok(payload=None):
            out = {"response": True, "id": rid, "ok": True}
            if payload is not None:
                out["data"] = payload
            await ws.send(dumps(out))

        if method == "echo":
            await ok({
                "data": data,
                "path": path,
                "subprotocols": ws.request_headers.get_all("Sec-WebSocket-Protocol"),
                "userAgent": ws.request_headers.get("User-Agent"),
            })
        elif method == "fail":
            out = {"response": True, "id": rid, "ok": False, "errorCode": 7}
            if isinstance(data, dict) and "reason" in data:
                out["errorReason"] = data["reason"]
            await ws.send(dumps(out))
        elif method == "silent":
            pass
        elif method == "notify":
            for i in range(data["count"]):
                await ws.send(dumps({"notification": True, "method": "n", "data": {"i": i}}))
            await ok()
        elif method == "serverRequest":
            await ws.send(dumps({"request": True, "id": data["id"], "method": "sr", "data": {}}))
            await ok()
        elif method == "binary":
            await ws.send(b"\x00\x01\x02")
            await ok()
        elif method == "garbage":
            await ws.send("not a protoo message secret=hunter2")
            await ok()
        elif method == "dup":
            await ok(1)
            await ok(2)
        elif method == "close":
            await ok()
            await ws.close()
            return
        elif method == "drop":
            ws.transport.abort()
            return
        elif method == "later":
            await asyncio.sleep(data["ms"] / 1000)
            await ok()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--subprotocol", default="protoo")
    parser.add_argument("--status", type=int, default=0)
    args = parser.parse_args()

    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

    async def process_request(path, headers):
        if args.status:
            return http.HTTPStatus(args.status), [], b"refused\n"
        return None

    async with websockets.serve(handle, "127.0.0.1", 0, ssl=context,
                                subprotocols=[args.subprotocol],
                                process_request=process_request) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"PORT {port}", flush=True)
        await asyncio.Future()


asyncio.run(main())
