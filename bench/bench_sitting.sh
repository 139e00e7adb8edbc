#!/bin/bash
# One sitting of the benchmarks that are read against a floor, in a fixed order, with the
# machine's load stamped before each step (every program alternates its own runs with its
# floor's):
#   1 kHz real time under 8 CPU hogs (`yes >/dev/null`): the bare loop, the library
#     (bench_command_latency, both ticks SCHED_FIFO and memory locked) and the run program's
#     configuration (bench_run_program), ROUNDS times;
#   then without hogs: the data lane through the room beside its floors, glass to glass at
#     320x240@30, the recorder beside a plain writer, and the room roles' exit times.
#
#   bash bench/bench_sitting.sh BUILD_DIR OUT_DIR [ROUNDS]
#
# BUILD_DIR is a bench build (build/bench); everything goes to OUT_DIR/log.txt. The hogs are
# this script's own children, stopped by their ids. RSS over minutes is apart:
# bench_room_soak 10 --phases clear --hz 1000 --warm-up 60 --interval 20, and with the
# recorder, past the fill of the roles' bounded windows:
# bench_room_soak 10 --phases clear --hz 1000 --warm-up 180 --interval 20 --recorder; its floor
# (the same traffic from plain webrtcbin endpoints), run alternately with it:
# /usr/bin/python3 bench/bench_room_soak_floor.py 10 --hz 1000 --warm-up 60 --interval 20 --recorder.
set -u
build="$1"
out="$2"
rounds="${3:-3}"
src="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$out"
stamp() { echo "== $(date -u +%H:%M:%S) $1 | $(uptime | sed 's/.*load/load/')"; }
{
  stamp "start, build $build"
  hogs=()
  for _ in $(seq 8); do
    yes >/dev/null &
    hogs+=($!)
  done
  stamp "8 hogs started"
  for r in $(seq "$rounds"); do
    stamp "round $r: bare loop"
    "$build/bench/bench_rt_floor" --benchmark_filter='prio:50' 2>&1
    stamp "round $r: library, 1 kHz, real time (floor before it)"
    "$build/bench/bench_command_latency" --benchmark_filter='hz:1000/wait:4' 2>&1
    stamp "round $r: run program, 1 kHz, --realtime 50 (floor beside each run)"
    TELEOP_SESSION="$build/tools/teleop-session" "$build/bench/bench_run_program" 2>&1
  done
  kill "${hogs[@]}"
  wait "${hogs[@]}" 2>/dev/null
  stamp "hogs stopped"
  stamp "data lane through the room beside the aiortc pair and the direct webrtcbin pair"
  "$build/bench/bench_room_latency" --benchmark_filter='DataLaneRoundTrip/room' \
    --benchmark_repetitions="$rounds" 2>&1
  stamp "glass to glass"
  "$build/bench/bench_room_latency" --benchmark_filter='GlassToGlass/room' \
    --benchmark_repetitions="$rounds" 2>&1
  stamp "recorder beside a plain writer"
  "$build/bench/bench_recorder" --benchmark_filter='RecorderBesidePlainWriter' 2>&1
  stamp "exit times"
  /usr/bin/python3 "$src/bench/bench_exit_time.py" --program "$build/tools/teleop-session" \
    --runs "$rounds" 2>&1
  stamp "end"
} >"$out/log.txt" 2>&1
