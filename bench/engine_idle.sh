#!/usr/bin/env bash
# `zelvorant-engine run` supervising ollama-stub:
#  1. idle: CPU time (utime + stime of /proc/<pid>/stat) and resident memory (VmRSS, VmHWM of
#     /proc/<pid>/status) of the engine and of its child over a window (default 60 s), after the
#     child answers and 5 s of settling;
#  2. recovery: the child killed with SIGKILL, then the time until GET /api/version answers 200
#     again (polled every 20 ms), ROUNDS times (default 5), each on a fresh engine so that every
#     round is a first crash (later crashes in a row wait a doubling delay on purpose);
#  3. stop: SIGTERM to the engine until it has exited, with a well-behaved child and with one that
#     ignores SIGTERM (killed after the 10 s grace).
#
#   bench/engine_idle.sh [BIN_DIR] [SECONDS] [ROUNDS]
#
# BIN_DIR holds zelvorant-engine and ollama-stub (default: $ZV_BIN_DIR, else ../build/bin).
set -euo pipefail

bin_dir=${1:-${ZV_BIN_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build/bin}}
window=${2:-60}
rounds=${3:-5}
engine=$bin_dir/zelvorant-engine
stub=$bin_dir/ollama-stub
for p in "$engine" "$stub"; do
  [[ -x $p ]] || { echo "missing $p" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zv-engine-bench-XXXXXX")
engine_pid=
cleanup() {
  if [[ -n $engine_pid ]] && kill -0 "$engine_pid" 2>/dev/null; then
    kill -KILL "$engine_pid" 2>/dev/null || true
    wait "$engine_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A free loopback port: bind port 0 and read back what the kernel chose.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
api=http://127.0.0.1:$port

clk_tck=$(getconf CLK_TCK)
# CPU seconds (user + system) of a process so far.
cpu_seconds() {
  local rest
  rest=$(sed 's/^.*) //' "/proc/$1/stat")
  awk -v t="$clk_tck" '{ printf "%.2f", ($12 + $13) / t }' <<<"$rest"
}
status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
now() { date +%s.%N; }
answers() { curl -s -o /dev/null -m 1 -w '%{http_code}' "$api/api/version" 2>/dev/null | grep -q '^200$'; }
child_of() { ps -o pid= --ppid "$1" | awk 'NR == 1 { print $1 }'; }

# start_engine [VAR=value ...]: a foreground engine in the background, waited until the API answers.
# Run from the scratch folder, so no .env of the checkout is read.
start_engine() {
  (
    cd "$work"
    exec env ZELVORANT_ENGINE_DATA="$work/data" ZELVORANT_OLLAMA_BIN="$stub" OLLAMA_HOST="127.0.0.1:$port" \
      ZELVORANT_OLLAMA_HOST="$api" "$@" "$engine" run
  ) 2>>"$work/engine.log" &
  engine_pid=$!
  for _ in $(seq 1 600); do answers && break; sleep 0.05; done
  answers || { echo "the API never answered; engine log:" >&2; cat "$work/engine.log" >&2; exit 1; }
}
stop_engine() {
  kill -TERM "$engine_pid"
  wait "$engine_pid" || true
  engine_pid=
}

start_engine
sleep 5
child=$(child_of "$engine_pid")
echo "engine pid $engine_pid, child (ollama-stub serve) pid $child, API $api"
e0=$(cpu_seconds "$engine_pid"); c0=$(cpu_seconds "$child"); t0=$(now)
sleep "$window"
e1=$(cpu_seconds "$engine_pid"); c1=$(cpu_seconds "$child"); t1=$(now)
awk -v e0="$e0" -v e1="$e1" -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" \
  -v er="$(status_kib "$engine_pid" VmRSS)" -v eh="$(status_kib "$engine_pid" VmHWM)" \
  -v cr="$(status_kib "$child" VmRSS)" -v ch="$(status_kib "$child" VmHWM)" 'BEGIN {
    w = t1 - t0
    printf "idle over %.1f s:\n", w
    printf "  engine: CPU %.2f s = %.3f%% of one core, RSS %d KiB (peak %d KiB)\n", e1 - e0, 100 * (e1 - e0) / w, er, eh
    printf "  child:  CPU %.2f s = %.3f%% of one core, RSS %d KiB (peak %d KiB)\n", c1 - c0, 100 * (c1 - c0) / w, cr, ch
  }'
echo "engine RSS split: anonymous $(status_kib "$engine_pid" RssAnon) KiB, file-backed $(status_kib "$engine_pid" RssFile) KiB (shared libraries)"
echo "engine memory by mapping (largest RSS first, KiB):"
awk '/^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "" ? "[anon]" : $6) } /^Rss:/ { rss[name] += $2 }
  END { for (n in rss) if (rss[n] > 0) printf "  %6d %s\n", rss[n], n }' "/proc/$engine_pid/smaps" | sort -rn | head -8
stop_engine

times=()
for r in $(seq 1 "$rounds"); do
  start_engine
  child=$(child_of "$engine_pid")
  kill -9 "$child"
  k=$(now)
  while answers; do sleep 0.01; done  # the port closes with the child
  until answers; do sleep 0.02; done
  a=$(now)
  t=$(awk -v k="$k" -v a="$a" 'BEGIN { printf "%.2f", a - k }')
  times+=("$t")
  echo "recovery $r: child $child killed, API answering again after $t s"
  stop_engine
done
printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { printf "recovery median of %d: %.2f s\n", NR, v[int((NR + 1) / 2)] }'

for kind in well-behaved stubborn; do
  if [[ $kind == stubborn ]]; then start_engine OLLAMA_STUB_IGNORE_SIGTERM=1; else start_engine; fi
  s=$(now)
  stop_engine
  e=$(now)
  awk -v s="$s" -v e="$e" -v k="$kind" 'BEGIN { printf "stop with a %s child: engine gone after %.2f s\n", k, e - s }'
done

echo "engine log:"
sed 's/^/  /' "$work/engine.log"
