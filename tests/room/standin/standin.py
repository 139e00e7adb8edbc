#!/usr/bin/env python3
"""The room service stand-in for tests: configuration endpoint, protoo signalling and
(with --media) a small forwarding unit, all on 127.0.0.1. See README.md beside this file.

Prints "READY <ws-port> <https-port> <ca-path>" once it listens (followed by the control
port with --control tcp), then one JSON object per line for everything it receives and
sends. Reads commands, one a line, from stdin (or the control port) and stops at EOF of
stdin, on "quit", on SIGTERM and when its parent process goes away.
"""
import argparse
import asyncio
import base64
import ctypes
import http.server
import json
import logging
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import room as roomlib  # noqa: E402

CONFIG_PATH = "/infra/v1/meetings/server-init-config"
TRACES_PATH = "/v1/traces"


class Output:
    """One JSON object per line on stdout, from any thread; optional extra sinks."""

    def __init__(self):
        self.lock = threading.Lock()
        self.sinks = []

    def line(self, text):
        with self.lock:
            sys.stdout.write(text + "\n")
            sys.stdout.flush()
            for sink in list(self.sinks):
                sink(text)

    def __call__(self, obj):
        self.line(json.dumps(obj, separators=(",", ":"), default=str))


def raw_query(path):
    """The signalling URL's query values as they are: clients insert them unescaped, so
    nothing is decoded ("+" stays "+", "%2F" stays "%2F"); a repeated name keeps its last."""
    out = {}
    for part in urllib.parse.urlsplit(path).query.split("&"):
        if part:
            name, _, value = part.partition("=")
            out[name] = value
    return out


def make_pki(directory):
    """A CA and a server certificate for 127.0.0.1, made with the openssl tool."""
    script = (
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout ca.key -out ca.pem -days 1 -subj /CN=standin-test-ca && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 1 -extfile ext.cnf")
    subprocess.run(["sh", "-c", script], cwd=directory, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return (os.path.join(directory, "ca.pem"), os.path.join(directory, "server.pem"),
            os.path.join(directory, "server.key"))


def encrypt_ice_servers(servers, key, iv):
    """JSON text of `servers`, AES-256-CBC with PKCS#7 padding, in standard base64."""
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    plain = json.dumps(servers, separators=(",", ":")).encode()
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plain) + padder.finalize()
    encryptor = Cipher(algorithms.AES(key.encode()), modes.CBC(iv.encode())).encryptor()
    return base64.b64encode(encryptor.update(padded) + encryptor.finalize()).decode()


class Config:
    """The configuration response; tests change it with the "config" command."""

    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.overrides = {}
        self.ws_port = 0
        self.https_port = 0

    def merge(self, changes):
        with self.lock:
            for key, value in changes.items():
                self.overrides[key] = value

    def data(self):
        scheme = "ws" if self.args.plain_ws else "wss"
        data = {
            "baseUrl": "127.0.0.1:%d" % self.ws_port,
            "signalingUrl": "%s://127.0.0.1:%d" % (scheme, self.ws_port),
            "iceServers": encrypt_ice_servers(self.args.ice_servers, self.args.aes_key,
                                              self.args.aes_iv),
            "observability": {"jwt": "standin-jwt", "traces": {"enabled": False},
                              "logs": {"enabled": False}, "metaData": {}},
        }
        if self.args.traces:
            data["observability"]["traces"] = {
                "enabled": True,
                "endPoint": "https://127.0.0.1:%d%s" % (self.https_port, TRACES_PATH)}
        with self.lock:
            for key, value in self.overrides.items():
                if value is None:
                    data.pop(key, None)
                else:
                    data[key] = value
        return data


def start_https(args, config, server, context, emit):
    """The configuration endpoint on its own thread."""

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def answer(self, status, body):
            payload = body.encode() if isinstance(body, str) else body
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def do_GET(self):
            emit({"event": "http", "method": "GET", "path": self.path, "status": 405})
            self.answer(405, '{"error":"method not allowed"}')

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length).decode("utf-8", "replace")
            try:
                body = json.loads(raw)
            except ValueError:
                body = None
            token = self.headers.get("Authorization")
            if self.path == TRACES_PATH:
                emit({"event": "trace", "contentType": self.headers.get("Content-Type"),
                      "body": body if body is not None else raw})
                self.answer(200, "{}")
                return
            record = {"event": "http", "method": "POST", "path": self.path,
                      "authorization": token,
                      "contentType": self.headers.get("Content-Type"), "body": body}
            fault = server.faults.for_config()
            if fault is not None:
                if fault.get("delayMs"):
                    time.sleep(float(fault["delayMs"]) / 1000)
                status = int(fault.get("status", 200))
                text = fault.get("body")
                if text is None:
                    text = json.dumps({"data": config.data()})
                record.update(status=status, fault=fault)
                emit(record)
                self.answer(status, text)
                return
            if self.path != CONFIG_PATH:
                status, text = 404, '{"error":"not found"}'
            elif not isinstance(body, dict) or body.get("roomId") not in server.rooms:
                status, text = 404, '{"error":"unknown room"}'
            elif token != server.rooms[body["roomId"]].token:
                status, text = 401, '{"error":"invalid token"}'
            else:
                status, text = 200, json.dumps({"data": config.data()})
            record["status"] = status
            emit(record)
            self.answer(status, text)

        def log_message(self, *unused):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", args.https_port), Handler)
    httpd.daemon_threads = True
    httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
    thread = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.05},
                              daemon=True)
    thread.start()
    return httpd


class Control:
    """The commands of the tests, one a line; README.md lists them."""

    def __init__(self, server, config, emit, stop):
        self.server = server
        self.config = config
        self.emit = emit
        self.stop = stop

    async def run(self, line):
        line = line.strip()
        if not line or line.startswith("#"):
            return
        word, _, rest = line.partition(" ")
        try:
            result = await self.dispatch(word, rest.strip())
        except (roomlib.RequestError, ValueError, KeyError) as e:
            self.emit({"event": "error", "command": word, "reason": str(e)})
            return
        out = {"event": "done", "command": word}
        if result:
            out.update(result)
        self.emit(out)

    def bottleneck(self, rest):
        """`<peer> [<kbps>|off [json]]`: limits (or lifts the limit on) the rate at which
        the forwarding unit takes in the RTP of the peer's transports; with the peer alone,
        changes nothing. Returns each transport's bottleneck figures (the longest wait
        counted since the last such report)."""
        if not hasattr(self.server.media, "transports"):
            raise ValueError("bottleneck needs --media")
        parts = rest.split(None, 2)
        if not parts:
            raise ValueError("expected a peer")
        peer = self.server.find_peer(parts[0])
        relays = [t.media for t in peer.transports.values() if t.media is not None]
        if len(parts) > 1:
            options = json.loads(parts[2]) if len(parts) > 2 else {}
            if not isinstance(options, dict):
                raise ValueError("bottleneck options are a JSON object")
            queue_bytes = options.get("queueBytes")
            queue_ms = options.get("queueMs")
            for name, value in (("queueBytes", queue_bytes), ("queueMs", queue_ms)):
                if value is not None and (isinstance(value, bool)
                                          or not isinstance(value, (int, float))
                                          or not 0 < value < float("inf")):
                    raise ValueError(name + " must be a positive number")
            rate = None if parts[1] == "off" else positive_kbps(parts[1]) * 1000
            for relay in relays:
                relay.set_bottleneck(rate, None if queue_bytes is None else int(queue_bytes),
                                     None if queue_ms is None else queue_ms / 1000)
        return [{"transport": r.transport.id, **r.bottleneck.describe(restart=True)}
                for r in relays]

    def link(self, rest):
        """`<peer> <kbps>|off [<delay ms> [json]]`: puts a narrow link with a delay (each
        way) between the forwarding unit and every transport of the peer, for all it sends
        and receives after ICE (DTLS, SCTP, RTP, RTCP): a drop-tail buffer (json
        "queueBytes", "queueMs", as for `bottleneck`) in front of the rate, then the delay;
        "off" lifts both. `<peer>` is a peer id, or "name:<display name>". Returns each
        transport's link figures."""
        if not hasattr(self.server.media, "transports"):
            raise ValueError("link needs --media")
        parts = rest.split(None, 3)
        if len(parts) < 2:
            raise ValueError("expected a peer and a rate")
        if parts[0].startswith("name:"):
            named = [p for room in self.server.rooms.values() for p in room.peers.values()
                     if p.display_name == parts[0][5:]]
            if len(named) != 1:
                raise ValueError("%d peers are named %s" % (len(named), parts[0][5:]))
            peer = named[0]
        else:
            peer = self.server.find_peer(parts[0])
        rate = None if parts[1] == "off" else positive_kbps(parts[1]) * 1000
        delay_ms = float(parts[2]) if len(parts) > 2 and parts[1] != "off" else 0.0
        options = json.loads(parts[3]) if len(parts) > 3 else {}
        if not isinstance(options, dict):
            raise ValueError("link options are a JSON object")
        queue_bytes, queue_ms = options.get("queueBytes"), options.get("queueMs")
        relays = [t.media for t in peer.transports.values() if t.media is not None]
        return [r.set_link(rate, delay_ms / 1000,
                           None if queue_bytes is None else int(queue_bytes),
                           None if queue_ms is None else queue_ms / 1000) for r in relays]

    @staticmethod
    def split(rest, count):
        """`count` words, then an optional JSON value (default {})."""
        parts = rest.split(None, count)
        if len(parts) < count:
            raise ValueError("expected %d argument(s)" % count)
        value = json.loads(parts[count]) if len(parts) > count else {}
        return parts[:count], value

    async def dispatch(self, word, rest):
        server = self.server
        if word == "notify":
            (peer, method), data = self.split(rest, 2)
            await server.notify(server.find_peer(peer), method, data)
        elif word == "request":
            (peer, method), data = self.split(rest, 2)
            rid = await server.request(server.find_peer(peer), method, data, wait=False)
            return {"id": rid}
        elif word == "drop":
            server.find_peer(rest).ws.transport.abort()
        elif word == "close":
            asyncio.ensure_future(server.find_peer(rest).ws.close())
        elif word == "fault":
            server.faults.add(json.loads(rest))
        elif word == "faults-clear":
            server.faults.clear()
        elif word == "config":
            changes = json.loads(rest)
            if not isinstance(changes, dict):
                raise ValueError("config takes a JSON object")
            self.config.merge(changes)
        elif word == "entry":
            server.entry_decision = rest
        elif word == "consume":
            (peer, producer_id), _ = self.split(rest, 2)
            target = server.find_peer(peer)
            for other in target.room.peers.values():
                if producer_id in other.producers:
                    asyncio.ensure_future(
                        server.offer_consumer(target, other.producers[producer_id]))
                    return None
                if producer_id in other.data_producers:
                    asyncio.ensure_future(server.offer_data_consumer(
                        target, other.data_producers[producer_id]))
                    return None
            raise ValueError("no producer " + producer_id)
        elif word == "close-producer":
            (peer, producer_id), _ = self.split(rest, 2)
            producer = server.find_peer(peer).producers[producer_id]
            await server.close_producer(producer, notify_owner=True)
        elif word in ("stall-data", "resume-data"):
            # A forwarding unit that stops relaying data messages to one peer while every
            # transport and channel stays up.
            if not hasattr(server.media, "data_stalled"):
                raise ValueError(word + " needs --media")
            peer = server.find_peer(rest).id
            if word == "stall-data":
                server.media.data_stalled.add(peer)
            else:
                server.media.data_stalled.discard(peer)
        elif word == "bottleneck":
            return {"bottleneck": self.bottleneck(rest)}
        elif word == "link":
            return {"link": self.link(rest)}
        elif word == "state":
            return server.describe()
        elif word == "quit":
            self.stop()
        else:
            raise ValueError("unknown command")
        return None


def positive_kbps(text):
    """A rate in kbit/s: a finite number above 0."""
    value = float(text)
    if not 0 < value < float("inf"):
        raise ValueError("a rate is a positive number of kbit/s")
    return value


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--aes-key", required=True,
                   help="32-character key that enciphers the ICE server list")
    p.add_argument("--aes-iv", required=True, help="16-character initialisation vector")
    p.add_argument("--room", action="append", default=[],
                   help="ROOM or ROOM=TOKEN; repeat for several rooms (default: room1)")
    p.add_argument("--token", default="standin-token",
                   help="token of every --room given without its own")
    p.add_argument("--ice-servers", type=json.loads, default=[],
                   help="JSON list of ICE servers to encipher into the configuration")
    p.add_argument("--ws-port", type=int, default=0)
    p.add_argument("--https-port", type=int, default=0)
    p.add_argument("--plain-ws", action="store_true",
                   help="serve signalling without TLS (ws:// instead of wss://)")
    p.add_argument("--pki-dir", help="where to make the test CA (default: a temporary one)")
    p.add_argument("--cert", help="server certificate instead of a made one")
    p.add_argument("--key", help="its private key")
    p.add_argument("--ca", help="the CA that signed it")
    p.add_argument("--fault", action="append", default=[],
                   help="a fault rule (JSON object or list); repeatable")
    p.add_argument("--faults", help="a JSON file with a list of fault rules")
    p.add_argument("--traces", action="store_true",
                   help="name this stand-in's trace endpoint in the configuration")
    p.add_argument("--entry", default="allowed",
                   help='decision of entryResponded after requestEntry; "none" sends none')
    p.add_argument("--no-auto-consume", action="store_true",
                   help="do not offer producers to the other peers by yourself")
    p.add_argument("--media", action="store_true",
                   help="real WebRTC transports that forward media and data (aiortc)")
    p.add_argument("--bottleneck", type=positive_kbps, metavar="KBPS",
                   help="(--media) every transport takes RTP in at most at this rate, "
                        "through a bounded queue (the bottleneck command changes it)")
    p.add_argument("--control", choices=("stdin", "tcp"), default="stdin",
                   help="where commands come from; tcp adds the control port to READY")
    p.add_argument("--debug", action="append", default=[],
                   help="a Python logger (e.g. aiortc, aioice) to log at debug level on stderr")
    args = p.parse_args(argv)
    if len(args.aes_key.encode()) != 32:
        p.error("--aes-key must be 32 bytes")
    if len(args.aes_iv.encode()) != 16:
        p.error("--aes-iv must be 16 bytes")
    if not args.room:
        args.room = ["room1"]
    return args


def die_with_parent():
    try:
        libc = ctypes.CDLL("libc.so.6", use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except OSError:
        pass


async def main(argv):
    args = parse_args(argv)
    die_with_parent()
    if args.debug:
        logging.basicConfig(stream=sys.stderr, format="%(name)s: %(message)s")
        for name in args.debug:
            logging.getLogger(name).setLevel(logging.DEBUG)
    emit = Output()

    made_dir = None
    if args.cert and args.key:
        ca, cert, key = args.ca or args.cert, args.cert, args.key
    else:
        directory = args.pki_dir
        if directory is None:
            directory = made_dir = tempfile.mkdtemp(prefix="standin-pki-")
        os.makedirs(directory, exist_ok=True)
        ca, cert, key = make_pki(directory)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    rooms = {}
    for item in args.room:
        name, _, token = item.partition("=")
        rooms[name] = roomlib.Room(name, token or args.token)
    faults = roomlib.Faults()
    for rule in args.fault:
        faults.add(json.loads(rule))
    if args.faults:
        with open(args.faults) as f:
            faults.add(json.load(f))

    media = None
    if args.media:
        import media as medialib
        media = medialib.Media(
            emit, None if args.bottleneck is None else args.bottleneck * 1000)
    server = roomlib.Server(rooms, emit, media=media, faults=faults,
                            entry_decision=args.entry,
                            auto_consume=not args.no_auto_consume)
    config = Config(args)

    loop = asyncio.get_running_loop()
    stopped = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stopped.set)
    control = Control(server, config, emit, stopped.set)

    async def process_request(path, headers):
        query = raw_query(path)
        offered = [p.strip() for h in headers.get_all("Sec-WebSocket-Protocol")
                   for p in h.split(",")]
        reason = server.check_query(query)
        if reason is None and "protoo" not in offered:
            reason = "no protoo subprotocol offered"
        if reason is None:
            return None
        emit({"event": "refused", "reason": reason, "roomId": query.get("roomId"),
              "peerId": query.get("peerId")})
        return http.HTTPStatus.FORBIDDEN, [], (reason + "\n").encode()

    async def handler(ws, path):
        query = raw_query(path)
        await server.serve_peer(ws, query)

    httpd = None
    try:
        ws_server = await websockets.serve(
            handler, "127.0.0.1", args.ws_port, ssl=None if args.plain_ws else context,
            subprotocols=["protoo"], process_request=process_request,
            ping_interval=None, max_size=None)
        config.ws_port = ws_server.sockets[0].getsockname()[1]
        httpd = start_https(args, config, server, context, emit)
        config.https_port = httpd.server_address[1]
        ready = "READY %d %d %s" % (config.ws_port, httpd.server_address[1], ca)

        if args.control == "tcp":
            async def on_control(reader, writer):
                def sink(text):
                    loop.call_soon_threadsafe(writer.write, (text + "\n").encode())
                emit.sinks.append(sink)
                try:
                    while True:
                        line = await reader.readline()
                        if not line:
                            break
                        await control.run(line.decode())
                finally:
                    emit.sinks.remove(sink)
                    writer.close()
            control_server = await asyncio.start_server(on_control, "127.0.0.1", 0)
            ready += " %d" % control_server.sockets[0].getsockname()[1]
        else:
            def read_stdin():
                for line in sys.stdin:
                    asyncio.run_coroutine_threadsafe(control.run(line), loop)
                loop.call_soon_threadsafe(stopped.set)
            threading.Thread(target=read_stdin, daemon=True).start()

        emit.line(ready)
        await stopped.wait()
        emit({"event": "stopping"})
        for room in rooms.values():
            for peer in list(room.peers.values()):
                try:
                    peer.ws.transport.abort()
                except AttributeError:
                    # A TLS connection already closing has let go of its protocol:
                    # nothing is left to abort.
                    pass
        ws_server.close()
        await asyncio.wait_for(ws_server.wait_closed(), 5)
        if media is not None:
            await media.shutdown()
    finally:
        if httpd is not None:
            httpd.shutdown()
            httpd.server_close()
        if made_dir is not None:
            shutil.rmtree(made_dir, ignore_errors=True)


if __name__ == "__main__":
    try:
        asyncio.run(main(sys.argv[1:]))
    except KeyboardInterrupt:
        pass
