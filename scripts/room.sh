#!/usr/bin/env bash
# A room on this machine, in one command: the project's room stand-in (tests/room/standin,
# with real media forwarding) on 127.0.0.1, and the run program's three roles against it,
# each its own process: the follower (simulated arm, two cameras), the recorder, then the
# leader, which drives the arm and records its episodes. When the leader is done (or on
# Ctrl-C) the follower and the recorder close their recordings, everything stops and the
# script prints where each role's recording went.
#   scripts/room.sh [--out DIR] [--seconds S] [--episodes N] [--hz HZ] [--no-cameras] [--help]
# --out (default sessions-room) takes DIR/follower, DIR/leader, DIR/recorder and the roles'
# output in DIR/logs, one run at a time; --seconds (default 30) is the leader's run, set-up
# included; --episodes (default 2) as for scripts/run.sh; --hz (default 100) the arm's rate.
# On a terminal each role shows one status line; otherwise their output comes line by line.
# Installs what is missing and builds the program first (that output goes to stderr);
# TELEOP_SESSION=<program> uses a teleop-session built elsewhere instead. The options are
# checked first. The recordings listed are the closed episodes' sessions; an episode a role
# could not close (no episode.json) is listed apart as left unclosed. Exit 0 when every role
# did its part; 1 when one failed or was killed (the message names the role and how it
# ended); 2 for a bad option; 130 after Ctrl-C.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

out="sessions-room"
seconds="30"
episodes="2"
# Half of run.sh's 200: here four processes share the machine, among them the stand-in,
# which forwards every command, state and picture in Python.
hz="100"
cameras=()
usage() { sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; }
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

# The values are checked here, before packages are looked at or anything is built; the run
# program checks them again (and whether the episodes fit) once it is built.
bad_value() {  # option, value, what it takes
  echo "room.sh: $1 takes $3, not '$2' (room.sh --help lists the options)" >&2
  exit 2
}
[ -n "$out" ] || bad_value --out "$out" "a folder"
if ! [[ "$seconds" =~ ^([0-9]+(\.[0-9]*)?|\.[0-9]+)$ ]] ||
  ! awk -v s="$seconds" 'BEGIN { exit !(s + 0 > 0 && s + 0 <= 3600) }'; then
  bad_value --seconds "$seconds" "a number of seconds above 0 and at most 3600"
fi
if ! [[ "$episodes" =~ ^[0-9]+$ ]] || [ "${#episodes}" -gt 4 ] || [ "$episodes" -lt 1 ] ||
  [ "$episodes" -gt 1000 ]; then
  bad_value --episodes "$episodes" "a whole number from 1 to 1000"
fi
if ! [[ "$hz" =~ ^[0-9]+$ ]] || [ "${#hz}" -gt 4 ] || [ "$hz" -lt 1 ] || [ "$hz" -gt 2000 ]; then
  bad_value --hz "$hz" "a whole number from 1 to 2000"
fi

bash "$root/scripts/bootstrap.sh" room >&2
# TELEOP_SESSION names a teleop-session program built elsewhere (another preset); without
# it the release build is made or brought up to date.
program="${TELEOP_SESSION:-}"
if [ -z "$program" ]; then
  bash "$root/scripts/build_session.sh" room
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
# The longest the leader may take: its --seconds, its wind-down (cut off after 15 s by the
# program itself) and some slack for a loaded machine. Past it the run is stopped.
leader_limit="$(awk -v s="$seconds" 'BEGIN { printf "%d", s + 60 }')"

mkdir -p "$out/logs"
out="$(cd "$out" && pwd)"
logs="$out/logs"

# One run at a time per --out: two runs would write the same logs and read each other's
# stand-in. The lock is held by this script (file descriptor 9, also inherited by the roles
# and the stand-in, so it lasts while anything of this run still writes there); the file
# names the run holding it.
exec 9<>"$logs/room.lock"
if ! flock -n 9; then
  holder="$(cat "$logs/room.lock" 2>/dev/null || true)"
  echo "room.sh: $out is in use by another room.sh run (${holder:-its details unknown});" \
    "wait for it to end, or give this one another --out" >&2
  exit 1
fi
echo "pid $$, started $(date '+%Y-%m-%d %H:%M:%S')" >"$logs/room.lock"

# The stand-in's secrets are made for this run only and handed to the roles in their
# environment; none is printed.
token="$(openssl rand -hex 16)"
aes_key="$(openssl rand -hex 16)"  # 32 characters
aes_iv="$(openssl rand -hex 8)"    # 16 characters
pki="$(mktemp -d)"

# On a terminal each role shows one status line, rewritten in place, with its warnings and
# errors above them; otherwise (a file, a pipe) the roles' output is passed on line by line,
# prefixed with the role.
if [ -t 1 ] && [ -n "${TERM:-}" ] && [ "${TERM:-}" != "dumb" ]; then
  on_terminal=1
else
  on_terminal=0
fi

# The script's waits start no program: each is a read with a time limit on a FIFO that
# nobody writes to. A Ctrl-C to the process group that lands as a program run in the
# foreground ends on its own is taken by bash as that program's to handle, and this
# script's trap would then never run; a builtin read is cut short and the trap runs.
nap_dir="$(mktemp -d)"
mkfifo "$nap_dir/nap"
exec {nap_fd}<>"$nap_dir/nap"
rm -rf "$nap_dir"
nap() {  # seconds
  read -r -t "$1" -u "$nap_fd" _ 2>/dev/null || true
}
# Whether a file holds a text, read without starting a program.
file_has() {  # file, text
  local content=""
  [ -r "$1" ] || return 1
  IFS= read -r -d '' content <"$1" || true
  [[ "$content" == *"$2"* ]]
}

roles=()
declare -A pid_of=() keeper_of=() relay_of=() shown_of=()
standin_pid=""
stopping=0
# Waits for `pid`, which has been sent SIGTERM once (the run program takes a second signal
# as an order to exit at once, without closing its recording), at most `limit` seconds, then
# sends SIGKILL. The script's own thread waits, polling every 0.1 s.
await_process() {  # pid, limit
  local pid="$1" deadline=$((SECONDS + $2))
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "room: process $pid did not stop within $2 s; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
      break
    fi
    nap 0.1
  done
  wait "$pid" 2>/dev/null || true
}
# A role's exit status once it has ended (its keeper, see start_role, wrote it down).
exit_status_of() {  # role
  local keeper="${keeper_of[$1]}"
  wait "$keeper" 2>/dev/null || true
  cat "$logs/$1.status" 2>/dev/null || echo 1
}
# How a role ended, in words: "exited with status N" or "was killed by SIGNAME (status N)".
how_ended() {  # status
  if [ "$1" -gt 128 ] && [ "$1" -lt 160 ]; then
    echo "was killed by SIG$(kill -l "$(($1 - 128))" 2>/dev/null || echo "nal $(($1 - 128))") (status $1)"
  else
    echo "exited with status $1"
  fi
}
stop_all() {
  [ "$stopping" -eq 1 ] && return
  stopping=1
  # The roles close their recordings on SIGTERM (each ends itself at most 15 s later); the
  # stand-in goes last.
  local role
  for role in "${roles[@]}"; do kill -TERM "${pid_of[$role]}" 2>/dev/null || true; done
  for role in "${roles[@]}"; do await_process "${pid_of[$role]}" 30; done
  for role in "${roles[@]}"; do wait "${keeper_of[$role]}" 2>/dev/null || true; done
  # The relays of the roles' output end when the roles do.
  for role in "${roles[@]}"; do
    [ -n "${relay_of[$role]:-}" ] && { wait "${relay_of[$role]}" 2>/dev/null || true; }
  done
  if [ -n "$standin_pid" ]; then
    kill -TERM "$standin_pid" 2>/dev/null || true
    await_process "$standin_pid" 10
  fi
  rm -rf "$pki"
}
# Where a role's recording went: the session its summary names, else the session folders
# this run made (a role stopped before its summary still has closed episodes there).
session_of() {  # role
  local dir
  dir="$(sed -n "s/^  $1 *session *//p" "$logs/$1.log" 2>/dev/null | tail -1)"
  if [ -z "$dir" ] || [ "$dir" = "(not recorded)" ]; then
    dir="$(find "$out/$1" -mindepth 1 -maxdepth 1 -type d -newer "$logs/started" 2>/dev/null |
      sort | tr '\n' ' ')"
    dir="${dir% }"
  fi
  echo "$dir"
}
# What a role recorded: its sessions with closed episodes (an episode.json written) and the
# count of those; episodes without an episode.json are listed apart as left unclosed. A
# session with no closed episode is not a recording.
recording_of() {  # role; prints lines "recorded DIR (N episodes)" and "unclosed EPISODE_DIR"
  local dir ep closed
  for dir in $(session_of "$1"); do
    closed=0
    for ep in "$dir"/episodes/*/; do
      [ -d "$ep" ] || continue
      if [ -f "$ep/episode.json" ]; then
        closed=$((closed + 1))
      else
        echo "unclosed ${ep%/}"
      fi
    done
    [ "$closed" -gt 0 ] && echo "recorded $dir ($closed episode$([ "$closed" -eq 1 ] || echo s))"
  done
  return 0
}
report() {
  if [ "$on_terminal" -eq 1 ]; then
    # The roles' summaries, which the status lines stood in for.
    local role
    for role in "${roles[@]}"; do
      sed -n '/^summary$/,$p' "$logs/$role.log" 2>/dev/null | sed "s/^/[$role] /"
    done
  fi
  echo
  echo "room: recordings"
  local role lines recorded unclosed
  for role in follower leader recorder; do
    lines="$(recording_of "$role")"
    recorded="$(sed -n 's/^recorded //p' <<<"$lines")"
    unclosed="$(sed -n 's/^unclosed //p' <<<"$lines")"
    if [ -n "$recorded" ]; then
      while IFS= read -r line; do printf '  %-9s %s\n' "$role" "$line"; done <<<"$recorded"
    else
      printf '  %-9s %s\n' "$role" "nothing recorded (see $logs/$role.log)"
    fi
    if [ -n "$unclosed" ]; then
      while IFS= read -r line; do
        printf '  %-9s %s\n' "" "left unclosed (no episode.json): $line"
      done <<<"$unclosed"
    fi
  done
  echo "  logs      $logs"
}
on_signal() {
  status_end
  echo "room: stopping (the roles close their recordings)" >&2
  stop_all
  report
  exit 130
}
trap on_signal INT TERM

: >"$logs/started"
echo "room: starting the room stand-in on 127.0.0.1 (log: $logs/standin.log)"
# Its own process group, as the roles have: Ctrl-C reaches this script (and what runs in its
# group), which stops everything in order.
setsid /usr/bin/python3 "$root/tests/room/standin/standin.py" --media --control tcp \
  --token "$token" --aes-key "$aes_key" --aes-iv "$aes_iv" --pki-dir "$pki" \
  >"$logs/standin.log" 2>&1 &
standin_pid=$!
ready=""
deadline=$((SECONDS + 30))
while [ "$SECONDS" -lt "$deadline" ]; do
  ready="$(grep -m1 '^READY ' "$logs/standin.log" || true)"
  [ -n "$ready" ] && break
  if ! kill -0 "$standin_pid" 2>/dev/null; then break; fi
  nap 0.1
done
if [ -z "$ready" ]; then
  if kill -0 "$standin_pid" 2>/dev/null; then
    echo "room: the stand-in did not start within 30 s; its log:" >&2
  else
    code=0
    wait "$standin_pid" || code=$?
    echo "room: the stand-in exited with status $code before it was ready; its log:" >&2
  fi
  tail -20 "$logs/standin.log" >&2
  stop_all
  exit 1
fi
read -r _ _ https_port ca_file _ <<<"$ready"
room_url="https://127.0.0.1:$https_port"
echo "room: room1 at $room_url"

export ZENTROVA_TOKEN="$token" ZENTROVA_ICE_SERVERS_KEY="$aes_key" \
  ZENTROVA_ICE_SERVERS_IV="$aes_iv" TELEOP_ROOM_CA_FILE="$ca_file"

# One role, its output kept in DIR/logs/<role>.log. Off a terminal the output is also passed
# on, prefixed with the role, by a relay that ignores SIGINT and SIGTERM: a Ctrl-C reaches
# this script's whole process group, and the relay must outlive it to keep the log whole
# until the role has written its summary (it ends when the role closes its output).
# Each role runs under a keeper: a subshell that starts it, notes its pid and, once it has
# ended, its exit status (DIR/logs/<role>.pid, .status). The script thus learns how a role
# ended, a kill -9 included, without the shell's own job report of a killed program.
start_role() {
  local role="$1"
  shift
  : >"$logs/$role.log"
  rm -f "$logs/$role.pid" "$logs/$role.status"
  local cmd=("$program" --role "$role" --room room1 --room-url "$room_url" --out "$out"
    --hz "$hz" "${cameras[@]}" "$@")
  if [ "$on_terminal" -eq 1 ]; then
    (
      setsid "${cmd[@]}" >"$logs/$role.log" 2>&1 &
      echo "$!" >"$logs/$role.pid"
      code=0
      wait "$!" || code=$?
      echo "$code" >"$logs/$role.status"
    ) 2>/dev/null &
  else
    exec {relay}> >(trap '' INT TERM; tee -a "$logs/$role.log" | sed -u "s/^/[$role] /")
    relay_of[$role]=$!
    (
      setsid "${cmd[@]}" >&"$relay" 2>&1 &
      echo "$!" >"$logs/$role.pid"
      exec {relay}>&-
      code=0
      wait "$!" || code=$?
      echo "$code" >"$logs/$role.status"
    ) 2>/dev/null &
    exec {relay}>&-
  fi
  keeper_of[$role]=$!
  # The keeper writes the pid at once; this script's thread polls for it, at most 10 s.
  local deadline=$((SECONDS + 10))
  until [ -s "$logs/$role.pid" ] || [ "$SECONDS" -ge "$deadline" ]; do nap 0.01; done
  local pid=""
  read -r pid <"$logs/$role.pid" 2>/dev/null || true
  pid_of[$role]="${pid:-${keeper_of[$role]}}"
  shown_of[$role]=0
  roles+=("$role")
}

# The status block on a terminal: the warnings and errors the roles printed since the last
# round scroll above it, then one line per role (its latest output), cut to the width.
status_lines=0
status_end() {
  status_lines=0
}
status_draw() {
  [ "$on_terminal" -eq 1 ] || return 0
  local width role line new
  width="$(tput cols 2>/dev/null || echo 80)"
  [ "$status_lines" -gt 0 ] && printf '\033[%dA\r\033[J' "$status_lines"
  for role in "${roles[@]}"; do
    new="$(grep -n -e '^teleop-session:' -e 'warning' "$logs/$role.log" 2>/dev/null |
      awk -F: -v from="${shown_of[$role]}" '$1 > from' || true)"
    if [ -n "$new" ]; then
      shown_of[$role]="$(tail -1 <<<"$new" | cut -d: -f1)"
      cut -d: -f2- <<<"$new" | sed "s/^/[$role] /"
    fi
  done
  status_lines=0
  for role in "${roles[@]}"; do
    line="$(grep -v '^$' "$logs/$role.log" 2>/dev/null | tail -1 || true)"
    line="$(printf '%-9s %s' "$role" "${line# }")"
    printf '%s\033[K\n' "${line:0:$((width - 1))}"
    status_lines=$((status_lines + 1))
  done
}

# Whether a role is still running; when it has ended, says so with its exit status and last
# lines, and returns 1 (its status in `ended_status`).
ended_status=0
role_alive() {  # role
  local pid="${pid_of[$1]}"
  kill -0 "$pid" 2>/dev/null && return 0
  ended_status="$(exit_status_of "$1")"
  return 1
}
role_ended_early() {  # role
  status_draw
  status_end
  local how
  if [ "$ended_status" -gt 128 ] && [ "$ended_status" -lt 160 ]; then
    how="$(how_ended "$ended_status") before the run's end"
  else
    how="exited early with status $ended_status"
  fi
  echo "room: the $1 $how; its last lines ($logs/$1.log):" >&2
  tail -15 "$logs/$1.log" | sed "s/^/  /" >&2
}
# Waits until a role's log holds `text`, the role is alive, and at most `seconds` of wall
# clock; this script's thread polls every 0.2 s. 0 found; 1 the role ended (said so);
# 2 out of time.
wait_for_text() {  # role, text, seconds
  local deadline=$((SECONDS + $3))
  while [ "$SECONDS" -lt "$deadline" ]; do
    file_has "$logs/$1.log" "$2" && return 0
    if ! role_alive "$1"; then
      file_has "$logs/$1.log" "$2" && return 0
      role_ended_early "$1"
      return 1
    fi
    status_draw
    nap 0.2
  done
  return 2
}

start_role follower --seconds "$side_seconds"
start_role recorder --seconds "$side_seconds"
for role in follower recorder; do
  code=0
  wait_for_text "$role" "connected: $role" 120 || code=$?
  if [ "$code" -ne 0 ]; then
    [ "$code" -eq 2 ] && echo "room: the $role did not join the room within 120 s;" \
      "see $logs/$role.log" >&2
    stop_all
    report
    exit 1
  fi
done
start_role leader --seconds "$seconds" --episodes "$episodes"

# The leader's run, while the follower and the recorder stay up: every round checks all
# three; the script's thread waits here at most the leader's limit, polling every 0.5 s.
status=0
deadline=$((SECONDS + leader_limit))
while :; do
  if ! role_alive leader; then
    status=$ended_status
    break
  fi
  for role in follower recorder; do
    if ! role_alive "$role"; then
      role_ended_early "$role"
      stop_all
      report
      exit 1
    fi
  done
  if [ "$SECONDS" -ge "$deadline" ]; then
    status_end
    echo "room: the leader did not finish within $leader_limit s; stopping" >&2
    status=1
    break
  fi
  status_draw
  nap 0.5
done
status_draw
status_end
# The leader is done: the follower and the recorder close their recordings. A leader that
# failed or was killed is said so, and the run fails (exit 1).
if [ "$status" -ne 0 ]; then
  if ! kill -0 "${pid_of[leader]}" 2>/dev/null; then
    echo "room: the leader $(how_ended "$status"); its last lines ($logs/leader.log):" >&2
    tail -15 "$logs/leader.log" | sed "s/^/  /" >&2
  fi
  status=1
fi
stop_all
report
exit "$status"
