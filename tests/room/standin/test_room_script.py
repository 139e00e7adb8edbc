"""scripts/room.sh around the stand-in, with a stand-in for the run program as well
(TELEOP_SESSION), so that what the script itself does is seen in seconds: a role that exits
early, a second run on the same folder, and a Ctrl-C that reaches the whole process group.

scripts/test.sh runs them inside a private network namespace; run by hand they use the
host's 127.0.0.1.
"""
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]
SCRIPT = ROOT / "scripts" / "room.sh"

# The run program as room.sh uses it: without a token it names ZENTROVA_TOKEN and stops; a
# role says "connected: <role>", makes its session folder with one closed episode, runs
# until SIGTERM (the leader for STUB_LEADER_S) and prints a summary naming its session; as
# the program does, a second signal ends it at once, without its summary.
# STUB_FAIL=<role>:<status> makes that role exit at once with that status.
STUB = r'''#!/usr/bin/python3
import os, signal, sys, time
args = sys.argv[1:]
if not os.environ.get("ZENTROVA_TOKEN"):
    print("teleop-session: --role needs the room's token in ZENTROVA_TOKEN")
    sys.exit(2)
role = args[args.index("--role") + 1]
out = args[args.index("--out") + 1]
fail = os.environ.get("STUB_FAIL", "")
if fail.startswith(role + ":"):
    print("teleop-session: %s connect: status 401 Unauthorized" % role, flush=True)
    sys.exit(int(fail.split(":")[1]))
session = os.path.join(out, role, "s-%d" % os.getpid())
os.makedirs(os.path.join(session, "episodes", "e1"))
open(os.path.join(session, "episodes", "e1", "episode.json"), "w").write("{}")
print("connected: %s in room room1" % role, flush=True)
stop = []
def on_signal(sig, _):
    if stop:
        os._exit(128 + sig)
    stop.append(sig)
signal.signal(signal.SIGTERM, on_signal)
signal.signal(signal.SIGINT, on_signal)
end = time.monotonic() + (float(os.environ.get("STUB_LEADER_S", "1")) if role == "leader"
                          else 600)
while not stop and time.monotonic() < end:
    print("  state=active", flush=True)
    time.sleep(0.1)
print("\nsummary\n  %-8s session    %s" % (role, session), flush=True)
'''


@pytest.fixture
def stub(tmp_path):
    path = tmp_path / "teleop-session"
    path.write_text(STUB)
    path.chmod(0o755)
    return path


def default_sigint():
    # A test run started in the background (nohup, `&` in a script) inherits SIGINT ignored,
    # and bash cannot trap a signal ignored when it starts: the script gets it as a
    # terminal would give it.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def start(stub, out, **env):
    full = dict(os.environ, TELEOP_SESSION=str(stub), **env)
    full.pop("TERM", None)
    return subprocess.Popen(["bash", str(SCRIPT), "--out", str(out), "--seconds", "5"],
                            env=full, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True, preexec_fn=default_sigint)


def wait_for(path, text, proc, limit=60):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if path.is_file() and text in path.read_text():
            return
        assert proc.poll() is None, proc.communicate()
        time.sleep(0.05)
    raise AssertionError("%s never showed %r" % (path, text))


def test_a_role_that_exits_early_ends_the_run_with_its_status_and_last_lines(stub, tmp_path):
    began = time.monotonic()
    proc = start(stub, tmp_path / "out", STUB_FAIL="follower:7")
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 1, (out, err)
    assert "the follower exited early with status 7" in err, err
    assert "status 401 Unauthorized" in err, err
    assert time.monotonic() - began < 60


def test_the_recordings_are_listed_after_ctrl_c_to_the_process_group(stub, tmp_path):
    proc = start(stub, tmp_path / "out", STUB_LEADER_S="600")
    wait_for(tmp_path / "out" / "logs" / "leader.log", "connected: leader", proc)
    os.killpg(proc.pid, signal.SIGINT)  # what a terminal's Ctrl-C does
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 130, (out, err)
    listed = out[out.index("room: recordings"):]
    for role in ("follower", "leader", "recorder"):
        assert str(tmp_path / "out" / role / "s-") in listed, listed
        # The relay of the role's output outlived the Ctrl-C: its summary got through.
        assert "[%s] summary" % role in out, out
    assert "(none" not in listed


def test_a_second_run_on_the_same_folder_is_refused_at_once(stub, tmp_path):
    first = start(stub, tmp_path / "out", STUB_LEADER_S="600")
    try:
        wait_for(tmp_path / "out" / "logs" / "leader.log", "connected: leader", first)
        began = time.monotonic()
        second = start(stub, tmp_path / "out")
        out, err = second.communicate(timeout=60)
        assert second.returncode == 1, (out, err)
        assert "is in use by another room.sh run (pid %d" % first.pid in err, err
        assert time.monotonic() - began < 20
        # The first run is untouched.
        assert first.poll() is None
    finally:
        os.killpg(first.pid, signal.SIGTERM)
        first.communicate(timeout=120)
    assert first.returncode == 130
