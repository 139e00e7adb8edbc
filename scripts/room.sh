#!/usr/bin/env bash
# A room on this machine, in one command: the project's room stand-in (tests/room/standin,
# with real media forwarding) on 127.0.0.1, and the run program's three roles against it,
# each its own process: the follower (simulated arm, two cameras), the recorder, then the
# leader, which drives the arm and records its episodes. When the leader is done (or on
# Ctrl-C) the follower and the recorder close their recordings, everything stops and the
# script prints where each role's recording went.
#   scripts/room.sh [--out DIR] [--seconds S] [--episodes N] [--hz HZ] [--no-cameras] [--help]
# --out (default sessions-room) takes DIR/follower, DIR/leader, DIR/recorder and the roles'
# output in DIR/logs; --seconds (default 30) is the leader's run, set-up included;
# --episodes (default 2) and --hz (default 100) as for scripts/run.sh.
# Installs what is missing and builds the program first (that output goes to stderr);
# TELEOP_SESSION=<program> uses a teleop-session built elsewhere instead.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

out="sessions-room"
seconds="30"
episodes="2"
hz="100"
cameras=()
usage() { sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; }
need_value() {
  if [ "$#" -lt 2 ]; then
    echo "room.sh: $1 needs a value (room.sh --help lists the options)" >&2
    exit 2
  fi
}
while [ "$#" -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --no-cameras) cameras=(--no-cameras); shift ;;
    --out | --seconds | --episodes | --hz)
      need_value "$@"
      case "$1" in
        --out) out="$2" ;;
        --seconds) seconds="$2" ;;
        --episodes) episodes="$2" ;;
        --hz) hz="$2" ;;
      esac
      shift 2 ;;
    --out=* | --seconds=* | --episodes=* | --hz=*)
      value="${1#*=}"
      case "$1" in
        --out=*) out="$value" ;;
        --seconds=*) seconds="$value" ;;
        --episodes=*) episodes="$value" ;;
        --hz=*) hz="$value" ;;
      esac
      shift ;;
    *)
      echo "room.sh: unknown option '$1' (room.sh --help lists the options)" >&2
      exit 2 ;;
  esac
done

bash "$root/scripts/bootstrap.sh" room >&2
# TELEOP_SESSION names a teleop-session program built elsewhere (another preset); without
# it the release build is made or brought up to date.
program="${TELEOP_SESSION:-}"
if [ -z "$program" ]; then
  echo "room: building teleop-session (release; the first build takes a few minutes)" >&2
  if [ ! -f "$root/build/release/build.ninja" ]; then
    (cd "$root" && cmake --preset release >/dev/null)
  fi
  cmake --build "$root/build/release" -j "$(nproc)" --target teleop-session >&2
  program="$root/build/release/tools/teleop-session"
fi
# The program checks the values before anything starts: without a token it stops right
# after its option checks, saying so when the values themselves are good.
checked="$(env -u ZENTROVA_TOKEN "$program" --role leader --room room1 --out "$out" \
  --seconds "$seconds" --episodes "$episodes" --hz "$hz" 2>&1 || true)"
if ! grep -q "ZENTROVA_TOKEN" <<<"$checked"; then
  echo "$checked" >&2
  exit 2
fi
# The follower and the recorder outlast the leader (its set-up waits at most 60 s a step,
# its run at most --seconds) but never run unbounded, even if this script is killed.
side_seconds="$(awk -v s="$seconds" 'BEGIN { t = s + 240; print (t > 3600 ? 3600 : t) }')"

mkdir -p "$out/logs"
out="$(cd "$out" && pwd)"
logs="$out/logs"

# The stand-in's secrets are made for this run only and handed to the roles in their
# environment; none is printed.
token="$(openssl rand -hex 16)"
aes_key="$(openssl rand -hex 16)"  # 32 characters
aes_iv="$(openssl rand -hex 8)"    # 16 characters
pki="$(mktemp -d)"

pids=()
standin_pid=""
stopping=0
stop_all() {
  [ "$stopping" -eq 1 ] && return
  stopping=1
  # The roles close their recordings on SIGTERM; the stand-in goes last.
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$standin_pid" ]; then
    kill -TERM "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
  fi
  rm -rf "$pki"
}
on_signal() {
  echo "room: stopping (the roles close their recordings)" >&2
  stop_all
  report
  exit 130
}
report() {
  echo
  echo "room: recordings"
  local role dir
  for role in follower leader recorder; do
    dir="$(sed -n "s/^  $role *session *//p" "$logs/$role.log" 2>/dev/null | tail -1)"
    printf '  %-9s %s\n' "$role" "${dir:-(none; see $logs/$role.log)}"
  done
  echo "  logs      $logs"
}
trap on_signal INT TERM

echo "room: starting the room stand-in on 127.0.0.1 (log: $logs/standin.log)"
# Its own process group: Ctrl-C reaches this script alone, which stops everything in order.
setsid /usr/bin/python3 "$root/tests/room/standin/standin.py" --media --control tcp \
  --token "$token" --aes-key "$aes_key" --aes-iv "$aes_iv" --pki-dir "$pki" \
  >"$logs/standin.log" 2>&1 &
standin_pid=$!
ready=""
for _ in $(seq 1 300); do
  ready="$(grep -m1 '^READY ' "$logs/standin.log" || true)"
  [ -n "$ready" ] && break
  if ! kill -0 "$standin_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$ready" ]; then
  echo "room: the stand-in did not start; its log:" >&2
  tail -20 "$logs/standin.log" >&2
  stop_all
  exit 1
fi
read -r _ _ https_port ca_file _ <<<"$ready"
room_url="https://127.0.0.1:$https_port"
echo "room: room1 at $room_url"

export ZENTROVA_TOKEN="$token" ZENTROVA_ICE_SERVERS_KEY="$aes_key" \
  ZENTROVA_ICE_SERVERS_IV="$aes_iv" TELEOP_ROOM_CA_FILE="$ca_file"

# One role: its output prefixed on this terminal and kept in DIR/logs/<role>.log.
start_role() {
  local role="$1"
  shift
  setsid "$program" --role "$role" --room room1 --room-url "$room_url" --out "$out" \
    --hz "$hz" "${cameras[@]}" "$@" \
    > >(tee "$logs/$role.log" | sed -u "s/^/[$role] /") 2>&1 &
  pids+=("$!")
}
wait_for_text() {  # role, text, seconds
  local i
  for i in $(seq 1 $(($3 * 10))); do
    grep -q "$2" "$logs/$1.log" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

: >"$logs/follower.log"
: >"$logs/recorder.log"
: >"$logs/leader.log"
start_role follower --seconds "$side_seconds"
start_role recorder --seconds "$side_seconds"
for role in follower recorder; do
  if ! wait_for_text "$role" "connected: $role" 120; then
    echo "room: the $role did not join the room; see $logs/$role.log" >&2
    stop_all
    report
    exit 1
  fi
done
start_role leader --seconds "$seconds" --episodes "$episodes"
leader_pid="${pids[-1]}"
status=0
wait "$leader_pid" || status=$?
# The leader is done: the follower and the recorder close their recordings.
stop_all
report
exit "$status"
