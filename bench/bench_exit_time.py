#!/usr/bin/python3
"""How long each room role of the run program takes to exit after its run's end.

    /usr/bin/python3 bench/bench_exit_time.py [--program PATH] [--runs N] [--seconds S]

Starts the room stand-in (tests/room/standin, --media) on 127.0.0.1 once, then per run the
follower and the recorder (`teleop-session --role ...`, each its own process, as
scripts/room.sh starts them), waits until both say they are connected, and starts the leader
with --seconds S --episodes 1. The leader's run ends S seconds after it was started (its
--seconds counts its set-up); its figure is the time from then to its exit. The follower and
the recorder end in one of two ways, alternating run by run: at their own run's end (their
--seconds, set when they start so that it falls --side-after seconds after the leader's end
at the latest join this script waits for; the figure is from that end to each one's exit), or
by SIGINT once the leader has exited (the figure is from the signal). The floor is a bare
process with the same libraries, `teleop-session --help`, started beside the roles' ends
(at the leader's run's end, and again at the sides' own end or signal) and timed from its
start to its exit: each role's figure is read against the floor of its own moment.

One line per run and a JSON summary at the end, every figure in ms, with the machine's
1-minute load beside it; each role's exit status and the last line of its output are checked
(a role that exits non-zero is reported as such).
PATH defaults to build/bench/tools/teleop-session beside this file's tree.
"""
from __future__ import annotations

import argparse
import json
import os
import secrets
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
STANDIN = os.path.join(ROOT, "tests", "room", "standin", "standin.py")


def wait_for(path, text, proc, limit_s):
    """Waits (this thread, polling every 20 ms, at most limit_s) until the file holds text."""
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        try:
            with open(path, errors="replace") as f:
                if text in f.read():
                    return True
        except FileNotFoundError:
            pass
        if proc is not None and proc.poll() is not None:
            return False
        time.sleep(0.02)
    return False


def wait_exit(proc, limit_s):
    """The time the process was seen gone (this thread waits at most limit_s in waitpid)."""
    try:
        proc.wait(timeout=limit_s)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None
    return time.monotonic()


def last_line(path):
    with open(path, errors="replace") as f:
        lines = [line.rstrip() for line in f if line.strip()]
    return lines[-1] if lines else ""


def floor_ms(program):
    t0 = time.monotonic()
    subprocess.run([program, "--help"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=False)
    return (time.monotonic() - t0) * 1000.0


class FloorAt:
    """The floor run on a thread of its own at a given moment (time.monotonic()), beside the
    exits it is read against; take() waits for it (at most the floor's own run)."""

    def __init__(self, program, at):
        self.ms = None
        self.thread = threading.Thread(target=self._run, args=(program, at))
        self.thread.start()

    def _run(self, program, at):
        delay = at - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        self.ms = floor_ms(program)

    def take(self):
        self.thread.join()
        return self.ms


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", default=os.path.join(ROOT, "build", "bench", "tools",
                                                      "teleop-session"))
    ap.add_argument("--runs", type=int, default=4)
    ap.add_argument("--side-after", type=float, default=2.0)
    ap.add_argument("--join-limit", type=float, default=30.0)
    ap.add_argument("--seconds", type=float, default=12.0)
    ap.add_argument("--hz", type=int, default=100)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="bench-exit-")
    token, key, iv = secrets.token_hex(16), secrets.token_hex(16), secrets.token_hex(8)
    pki = os.path.join(work, "pki")
    os.makedirs(pki)
    standin_log = open(os.path.join(work, "standin.log"), "w")
    standin = subprocess.Popen(
        ["/usr/bin/python3", STANDIN, "--media", "--control", "tcp", "--token", token,
         "--aes-key", key, "--aes-iv", iv, "--pki-dir", pki,
         *(x for run in range(args.runs) for x in ("--room", "room%d" % run))],
        stdout=standin_log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    results = []
    try:
        if not wait_for(standin_log.name, "READY ", standin, 90):
            print("the stand-in did not start", file=sys.stderr)
            return 1
        with open(standin_log.name) as f:
            ready = next(line for line in f if line.startswith("READY "))
        _, _, https_port, ca_file = ready.split()[:4]
        env = dict(os.environ, ZENTROVA_TOKEN=token, ZENTROVA_ICE_SERVERS_KEY=key,
                   ZENTROVA_ICE_SERVERS_IV=iv, TELEOP_ROOM_CA_FILE=ca_file)
        url = "https://127.0.0.1:%s" % https_port
        for run in range(args.runs):
            own_end = run % 2 == 0
            out = os.path.join(work, "run%d" % run)
            os.makedirs(out)
            procs, logs = {}, {}

            def start(role, *extra):
                logs[role] = os.path.join(out, role + ".log")
                with open(logs[role], "w") as log:
                    procs[role] = subprocess.Popen(
                        [args.program, "--role", role, "--room", "room%d" % run, "--room-url",
                         url, "--out", out, "--hz", str(args.hz), *extra],
                        stdout=log, stderr=subprocess.STDOUT, env=env)
                return time.monotonic()

            # With their own end: late enough for the leader's run to end first after the
            # longest join waited for below, and --side-after seconds after it.
            side_s = args.join_limit + args.seconds + args.side_after if own_end else 300
            side_start = {r: start(r, "--seconds", "%g" % side_s)
                          for r in ("follower", "recorder")}
            if not all(wait_for(logs[r], "connected: " + r, procs[r], args.join_limit)
                       for r in ("follower", "recorder")):
                print("run %d: a side did not join" % run, file=sys.stderr)
                for p in procs.values():
                    p.kill()
                    p.wait()
                continue
            leader_start = start("leader", "--seconds", str(args.seconds), "--episodes", "1")
            leader_floor = FloorAt(args.program, leader_start + args.seconds)
            leader_gone = wait_exit(procs["leader"], args.seconds + 60)
            if own_end:
                side_end = {r: side_start[r] + side_s for r in side_start}
                side_floor = FloorAt(args.program, min(side_end.values()))
            else:
                sigint = time.monotonic()
                side_floor = FloorAt(args.program, sigint)
                for r in ("follower", "recorder"):
                    procs[r].send_signal(signal.SIGINT)
                side_end = {r: sigint for r in side_start}
            # Each side's exit is seen by a thread of its own, so that one side's wait does
            # not hold back when the other's exit is seen (each thread waits at most its run's
            # remaining time and 60 s).
            gone = {}
            waiters = [threading.Thread(target=lambda r=r: gone.__setitem__(
                r, wait_exit(procs[r], max(0.0, side_end[r] - time.monotonic()) + 60)))
                for r in ("follower", "recorder")]
            for w in waiters:
                w.start()
            for w in waiters:
                w.join()
            row = {
                "run": run + 1,
                "sides_end": "own" if own_end else "sigint",
                "leader_ms": None if leader_gone is None
                else (leader_gone - leader_start - args.seconds) * 1000.0,
                "follower_ms": None if gone["follower"] is None
                else (gone["follower"] - side_end["follower"]) * 1000.0,
                "recorder_ms": None if gone["recorder"] is None
                else (gone["recorder"] - side_end["recorder"]) * 1000.0,
                "leader_floor_ms": leader_floor.take(),
                "sides_floor_ms": side_floor.take(),
                "status": {r: procs[r].returncode for r in procs},
                "load": os.getloadavg()[0],
            }
            results.append(row)
            shown = lambda k: "%.0f" % row[k] if row[k] is not None else "killed"
            print("run %d: leader %s ms (floor %.0f ms) from its run's end; follower %s ms, "
                  "recorder %s ms (floor %.0f ms) from %s; exit status %s, load %.1f" % (
                      run + 1, shown("leader_ms"), row["leader_floor_ms"], shown("follower_ms"),
                      shown("recorder_ms"), row["sides_floor_ms"],
                      "their own run's end" if own_end else "SIGINT", row["status"],
                      row["load"]), flush=True)
            for r in ("follower", "recorder", "leader"):
                if procs[r].returncode != 0:
                    print("  %s: %s" % (r, last_line(logs[r])), flush=True)
    finally:
        standin.send_signal(signal.SIGTERM)
        try:
            standin.wait(timeout=10)
        except subprocess.TimeoutExpired:
            standin.kill()
            standin.wait()
        standin_log.close()
    print(json.dumps({"runs": results, "logs": work}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
