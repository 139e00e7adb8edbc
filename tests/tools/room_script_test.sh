#!/usr/bin/env bash
# scripts/room.sh around its roles, with a stand-in for the run program (the real room
# stand-in, fake roles that record one closed episode and, the leader, one left open): its
# own option checks come before anything is installed or built; a leader killed with
# SIGKILL is named with how it ended, the run exits 1, and the recordings list only closed
# episodes' sessions, the open one apart as left unclosed.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Option checks: exit 2 naming the option, before the package check ("bootstrap:").
for args in "--seconds abc" "--seconds 0" "--episodes 0" "--hz 2001" "--hz=x"; do
  code=0
  # shellcheck disable=SC2086
  out="$(bash "$root/scripts/room.sh" $args 2>&1)" || code=$?
  [ "$code" -eq 2 ] || fail "$args: exit $code, want 2"
  grep -q "^room.sh: --[a-z]* takes " <<<"$out" || fail "$args: no option message: $out"
  ! grep -q "bootstrap" <<<"$out" || fail "$args: checked only after the packages: $out"
done

cat >"$work/fake-session" <<'FAKE'
#!/usr/bin/env bash
role=""; out=""
while [ $# -gt 0 ]; do
  case "$1" in --role) role=$2; shift 2 ;; --out) out=$2; shift 2 ;; *) shift ;; esac
done
if [ -z "${ZENTROVA_TOKEN:-}" ]; then echo "teleop-session: set ZENTROVA_TOKEN"; exit 2; fi
trap 'exit 0' TERM
s="$out/$role/session-$role"
mkdir -p "$s/episodes/ep-1" "$s/episodes/ep-2"
echo '{}' >"$s/episodes/ep-1/episode.json"
[ "$role" = leader ] || echo '{}' >"$s/episodes/ep-2/episode.json"
echo "connected: $role"
while :; do sleep 0.1; done
FAKE
chmod +x "$work/fake-session"

TELEOP_SESSION="$work/fake-session" bash "$root/scripts/room.sh" --out "$work/out" \
  --seconds 60 >"$work/room.out" 2>&1 &
room=$!
# The leader's pid, once it has joined (at most 60 s).
for _ in $(seq 600); do
  grep -q "connected: leader" "$work/out/logs/leader.log" 2>/dev/null && break
  sleep 0.1
done
kill -KILL "$(cat "$work/out/logs/leader.pid")"
code=0
wait "$room" || code=$?
out="$(cat "$work/room.out")"
[ "$code" -eq 1 ] || fail "killed leader: exit $code, want 1"
grep -q "room: the leader was killed by SIGKILL (status 137)" <<<"$out" || fail "no word of the leader: $out"
! grep -q "Killed" <<<"$out" || fail "the shell's own job report: $out"
grep -Eq "^  leader +$work/out/leader/session-leader \(1 episode\)$" <<<"$out" || fail "leader's recording: $out"
grep -q "left unclosed (no episode.json): $work/out/leader/session-leader/episodes/ep-2" <<<"$out" ||
  fail "the open episode: $out"
grep -Eq "^  follower +$work/out/follower/session-follower \(2 episodes\)$" <<<"$out" ||
  fail "follower's recording: $out"

[ "$failures" -eq 0 ] && echo "room_script_test: all cases passed"
exit "$failures"
