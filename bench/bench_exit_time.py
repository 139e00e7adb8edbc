#!/usr/bin/python3
"""How long each room role of the run program takes to exit after its run's end.

    /usr/bin/python3 bench/bench_exit_time.py [--program PATH] [--runs N] [--seconds S]
                                              [--recorders N] [--ends own,sigint,first]
                                              [--no-cameras]

Starts the room stand-in (tests/room/standin, --media) on 127.0.0.1 once, then per run the
follower and the recorders (`teleop-session --role ...`, each its own process, as
scripts/room.sh starts them; --recorders of them, default 1), waits until all say they are
connected, and starts the leader with --episodes 1. The leader's figure is the time from its
run's end (its --seconds count its set-up) to its exit. The follower and the recorders end in
one of three ways, taken run by run in the order --ends gives (default all three):
  own     at their own run's end, --side-after seconds after the leader's (the leader has
          closed the episode: its verdict reached the robot);
  first   at their own run's end, --side-after seconds before the leader's, the episode still
          open: the robot closes it with its own verdict (the leader then adopts it);
  sigint  by SIGINT once the leader has exited.
Their figures are from that end (or the signal) to each one's exit. The floor is a bare
process with the same libraries, `teleop-session --help`, started beside the roles' ends
(at the leader's run's end, and again at the sides' end or signal) and timed from its start
to its exit: each role's figure is read against the floor of its own moment.

One line per run and a JSON summary at the end, every figure in ms, with the machine's
1-minute load beside it; each role's exit status and the last line of its output are checked
(a role that exits non-zero is reported as such), and in the "first" runs whether the leader
recorded the robot's verdict. Each role's own wind-down (its summary's "wind-down" line: its
run's end to out of the room) is printed beside its exit: the rest of the exit is the
process's end (freeing, joining the libraries' threads).
PATH defaults to build/bench/tools/teleop-session beside this file's tree.
"""
from __future__ import annotations

import argparse
import json
import os
import re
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


def wind_down_ms(path):
    """The role's own wind-down from its summary (its run's end to out of the room), or None."""
    try:
        with open(path, errors="replace") as f:
            found = re.findall(r"\n  wind-down +([0-9.]+) s", f.read())
    except OSError:
        return None
    return float(found[-1]) * 1000.0 if found else None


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
    ap.add_argument("--runs", type=int, default=6)
    ap.add_argument("--side-after", type=float, default=2.0)
    ap.add_argument("--join-limit", type=float, default=30.0)
    ap.add_argument("--seconds", type=float, default=12.0)
    ap.add_argument("--hz", type=int, default=100)
    ap.add_argument("--recorders", type=int, default=1)
    ap.add_argument("--ends", default="own,sigint,first")
    ap.add_argument("--no-cameras", action="store_true")
    args = ap.parse_args()
    ends = args.ends.split(",")
    if not ends or any(e not in ("own", "sigint", "first") for e in ends):
        ap.error("--ends takes own, sigint and first, separated by commas")
    if args.recorders < 1:
        ap.error("--recorders is 1 or more")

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
    sides = ["follower"] + ["recorder" if i == 0 else "recorder%d" % (i + 1)
                            for i in range(args.recorders)]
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
            end_kind = ends[run % len(ends)]
            out = os.path.join(work, "run%d" % run)
            os.makedirs(out)
            procs, logs = {}, {}

            def start(name, *extra):
                role = "recorder" if name.startswith("recorder") else name
                logs[name] = os.path.join(out, name + ".log")
                with open(logs[name], "w") as log:
                    procs[name] = subprocess.Popen(
                        [args.program, "--role", role, "--room", "room%d" % run, "--room-url",
                         url, "--out", os.path.join(out, name), "--hz", str(args.hz),
                         *(["--no-cameras"] if args.no_cameras else []), *extra],
                        stdout=log, stderr=subprocess.STDOUT, env=env)
                return time.monotonic()

            # With their own end: after the longest join waited for below and the leader's
            # run, --side-after seconds after the leader's end ("own"); or at that time less
            # --side-after, the leader's run being set to end --side-after seconds later
            # ("first").
            side_s = {"own": args.join_limit + args.seconds + args.side_after,
                      "first": args.join_limit + args.seconds, "sigint": 300}[end_kind]
            side_start = {r: start(r, "--seconds", "%g" % side_s) for r in sides}
            if not all(wait_for(logs[r], "connected: " + r.rstrip("0123456789"), procs[r],
                                args.join_limit) for r in sides):
                print("run %d: a side did not join" % run, file=sys.stderr)
                for p in procs.values():
                    p.kill()
                    p.wait()
                continue
            leader_s = args.seconds
            if end_kind == "first":
                leader_s = min(side_start.values()) + side_s + args.side_after - time.monotonic()
            leader_start = start("leader", "--seconds", "%.3f" % leader_s, "--episodes", "1")
            leader_floor = FloorAt(args.program, leader_start + leader_s)
            if end_kind == "sigint":
                leader_gone = wait_exit(procs["leader"], leader_s + 60)
                sigint = time.monotonic()
                side_floor = FloorAt(args.program, sigint)
                for r in sides:
                    procs[r].send_signal(signal.SIGINT)
                side_end = {r: sigint for r in sides}
            else:
                side_end = {r: side_start[r] + side_s for r in sides}
                side_floor = FloorAt(args.program, min(side_end.values()))
            # Each role's exit is seen by a thread of its own, so that one role's wait does
            # not hold back when another's exit is seen (each thread waits at most its run's
            # remaining time and 60 s).
            gone = {}
            waiting = [r for r in sides if end_kind != "sigint"] + (
                ["leader"] if end_kind != "sigint" else sides)
            limit = {r: side_end.get(r, leader_start + leader_s) for r in waiting}
            waiters = [threading.Thread(target=lambda r=r: gone.__setitem__(
                r, wait_exit(procs[r], max(0.0, limit[r] - time.monotonic()) + 60)))
                for r in waiting]
            for w in waiters:
                w.start()
            for w in waiters:
                w.join()
            if end_kind != "sigint":
                leader_gone = gone["leader"]
            since = lambda t, at: None if t is None else (t - at) * 1000.0
            row = {
                "run": run + 1,
                "sides_end": end_kind,
                "leader_ms": since(leader_gone, leader_start + leader_s),
                **{r + "_ms": since(gone[r], side_end[r]) for r in sides},
                "leader_floor_ms": leader_floor.take(),
                "sides_floor_ms": side_floor.take(),
                "wind_down_ms": {r: wind_down_ms(logs[r]) for r in procs},
                "status": {r: procs[r].returncode for r in procs},
                "load": os.getloadavg()[0],
            }
            if end_kind == "first":
                with open(logs["leader"], errors="replace") as f:
                    row["robot_verdict_adopted"] = "with the robot's verdict" in f.read()
            results.append(row)
            shown = lambda k: "%.0f" % row[k] if row[k] is not None else "killed"
            print("run %d (%s): leader %s ms (floor %.0f ms) from its run's end; %s "
                  "(floor %.0f ms) from %s; exit status %s, load %.1f%s" % (
                      run + 1, end_kind, shown("leader_ms"), row["leader_floor_ms"],
                      ", ".join("%s %s ms" % (r, shown(r + "_ms")) for r in sides),
                      row["sides_floor_ms"],
                      "SIGINT" if end_kind == "sigint" else "their own run's end",
                      row["status"], row["load"],
                      "" if end_kind != "first" else
                      "; the leader adopted the robot's verdict: %s" % row["robot_verdict_adopted"]),
                  flush=True)
            print("  own wind-downs: %s" % ", ".join(
                "%s %s" % (r, "-" if row["wind_down_ms"][r] is None else
                           "%.0f ms" % row["wind_down_ms"][r]) for r in procs), flush=True)
            for r in procs:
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
