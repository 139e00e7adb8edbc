"""Starts the stand-in for a test and talks protoo to it like a room client would."""
import asyncio
import json
import os
import queue
import ssl
import subprocess
import threading
import time
import urllib.error
import urllib.request

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
AES_KEY = "0123456789abcdef0123456789abcdef"
AES_IV = "fedcba9876543210"
TOKEN = "standin-token"


def in_private_netns():
    """True when the only network interface is the loopback one."""
    import socket
    return [name for _, name in socket.if_nameindex()] == ["lo"]


class StandIn:
    """The stand-in as a child process: its READY line, its JSON lines, its commands."""

    def __init__(self, *extra, timeout=20):
        argv = [PYTHON, os.path.join(HERE, "standin.py"), "--aes-key", AES_KEY,
                "--aes-iv", AES_IV, *extra]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.lines = queue.Queue()
        self.events = []
        self.seen = threading.Condition()
        ready = self.proc.stdout.readline().split()
        if not ready or ready[0] != "READY":
            self.stop()
            raise RuntimeError("stand-in did not start: %r" % ready)
        self.ws_port, self.https_port, self.ca = int(ready[1]), int(ready[2]), ready[3]
        self.extra_ready = ready[4:]
        threading.Thread(target=self._read, daemon=True).start()
        self.context = ssl.create_default_context(cafile=self.ca)

    def _read(self):
        for line in self.proc.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                event = {"event": "text", "text": line.rstrip("\n")}
            with self.seen:
                self.events.append(event)
                self.seen.notify_all()

    def command(self, text, timeout=10):
        """Sends one command and returns its "done" line (raises on "error")."""
        start = len(self.events)
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        word = text.split()[0]
        event = self.wait(lambda e: e.get("event") in ("done", "error")
                          and e.get("command") == word, timeout, start=start)
        if event["event"] == "error":
            raise RuntimeError(event["reason"])
        return event

    def wait(self, predicate, timeout=10, start=0):
        deadline = time.monotonic() + timeout
        with self.seen:
            while True:
                for event in self.events[start:]:
                    if predicate(event):
                        return event
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no such event; seen: %s" % self.events[-20:])
                self.seen.wait(left)

    def received(self, peer, method):
        """Every request `method` that the stand-in received from `peer`, so far."""
        return [e for e in self.events if e.get("event") == "request"
                and e.get("peer") == peer and e.get("method") == method]

    def ws_url(self, peer, room="room1", secret=TOKEN, mode="SEND_AND_RECV",
               peer_type="normal"):
        return "wss://127.0.0.1:%d/?roomId=%s&peerId=%s&secret=%s&mode=%s&peerType=%s" % (
            self.ws_port, room, peer, secret, mode, peer_type)

    def post_config(self, body, token=TOKEN, path="/infra/v1/meetings/server-init-config"):
        """(status, parsed body) of a configuration request."""
        data = json.dumps(body).encode() if not isinstance(body, bytes) else body
        headers = {"Content-Type": "application/json"}
        if token is not None:
            headers["Authorization"] = token
        request = urllib.request.Request("https://127.0.0.1:%d%s" % (self.https_port, path),
                                         data=data, headers=headers)
        try:
            with urllib.request.urlopen(request, context=self.context, timeout=10) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.terminate()
                try:
                    self.proc.wait(5)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *unused):
        self.stop()


class Client:
    """A protoo client: requests with ids, answers to server requests, notifications."""

    open_clients = []

    def __init__(self, ws, accept=True):
        self.ws = ws
        self.next_id = 100
        self.pending = {}
        self.notifications = asyncio.Queue()
        self.server_requests = asyncio.Queue()
        self.accept = accept
        self.reader = asyncio.ensure_future(self._read())
        Client.open_clients.append(self)

    @classmethod
    async def connect(cls, standin, peer, **kwargs):
        accept = kwargs.pop("accept", True)
        ws = await websockets.connect(standin.ws_url(peer, **kwargs), ssl=standin.context,
                                      subprotocols=["protoo"], ping_interval=None)
        return cls(ws, accept)

    async def _read(self):
        try:
            async for text in self.ws:
                msg = json.loads(text)
                if msg.get("response"):
                    future = self.pending.pop(msg["id"], None)
                    if future is not None and not future.done():
                        future.set_result(msg)
                elif msg.get("notification"):
                    await self.notifications.put(msg)
                elif msg.get("request"):
                    await self.server_requests.put(msg)
                    if self.accept:
                        await self.ws.send(json.dumps({"response": True, "id": msg["id"],
                                                       "ok": True, "data": {}}))
        except websockets.ConnectionClosed:
            pass
        finally:
            for future in self.pending.values():
                if not future.done():
                    future.set_exception(ConnectionError("connection closed"))

    async def request_raw(self, method, data=None, timeout=10):
        self.next_id += 1
        rid = self.next_id
        future = asyncio.get_running_loop().create_future()
        self.pending[rid] = future
        await self.ws.send(json.dumps({"request": True, "id": rid, "method": method,
                                       "data": {} if data is None else data}))
        return await asyncio.wait_for(future, timeout)

    async def request(self, method, data=None, timeout=10):
        msg = await self.request_raw(method, data, timeout)
        if msg.get("ok") is False:
            raise RuntimeError("%s failed: %s %s" % (method, msg.get("errorCode"),
                                                     msg.get("errorReason")))
        return msg.get("data")

    async def notification(self, method, timeout=10):
        while True:
            msg = await asyncio.wait_for(self.notifications.get(), timeout)
            if msg["method"] == method:
                return msg

    async def server_request(self, method, timeout=10):
        while True:
            msg = await asyncio.wait_for(self.server_requests.get(), timeout)
            if msg["method"] == method:
                return msg

    async def close(self):
        await self.ws.close()
        await self.reader

    @classmethod
    async def abort_all(cls):
        """Drops every client still open, so that a test ends without close handshakes."""
        clients, cls.open_clients = cls.open_clients, []
        for client in clients:
            client.ws.transport.abort()
        for client in clients:
            await asyncio.wait({client.reader}, timeout=2)


def run(coro, timeout=30):
    """Runs one test scenario and drops the clients it left open."""
    async def wrapper():
        try:
            return await asyncio.wait_for(coro, timeout)
        finally:
            await Client.abort_all()
    return asyncio.run(wrapper())
