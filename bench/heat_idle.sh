#!/usr/bin/env bash
# A node paused by the heat guard: CPU time (utime + stime of /proc/<pid>/stat, 10 ms resolution)
# and resident memory of `zelvorant-node mine` over a window (default 60 s), after it reports
# "Paused — too hot" and 5 s of settling. The node reads a fake hot sensor tree
# (ZELVORANT_HWMON_DIR, a GPU at 90 °C against max_temperature_c=80), so while paused it reads its
# sensors every 5 s and asks its gate every 2 s, and sends no GetTask.
#
#   bench/heat_idle.sh [BIN_DIR] [SECONDS]
#
# BIN_DIR holds zelvorant-node and zelvorant-devmaster (default: $ZV_BIN_DIR, else ../build/bin).
set -euo pipefail

bin_dir=${1:-${ZV_BIN_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build/bin}}
window=${2:-60}
node=$bin_dir/zelvorant-node
dm=$bin_dir/zelvorant-devmaster
for p in "$node" "$dm"; do
  [[ -x $p ]] || { echo "missing $p" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zv-heat-bench-XXXXXX")
dm_pid=
node_pid=
cleanup() {
  for pid in $node_pid $dm_pid; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

clk_tck=$(getconf CLK_TCK)
cpu_seconds() {
  local rest
  rest=$(sed 's/^.*) //' "/proc/$1/stat")
  awk -v t="$clk_tck" '{ printf "%.2f", ($12 + $13) / t }' <<<"$rest"
}
status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
wait_for() {  # FILE TEXT SECONDS
  local deadline=$((SECONDS + $3))
  until grep -q -- "$2" "$1" 2>/dev/null; do
    ((SECONDS < deadline)) || { echo "timed out waiting for '$2' in $1" >&2; cat "$1" "$work"/*.err >&2; exit 1; }
    sleep 0.2
  done
}

mkdir -p "$work/home" "$work/hwmon/hwmon0" "$work/thermal"
printf 'amdgpu\n' >"$work/hwmon/hwmon0/name"
printf 'edge\n' >"$work/hwmon/hwmon0/temp1_label"
printf '90000\n' >"$work/hwmon/hwmon0/temp1_input"

"$dm" --grpc 127.0.0.1:0 --http 127.0.0.1:0 --tasks 0 >"$work/dm.out" 2>"$work/dm.err" &
dm_pid=$!
wait_for "$work/dm.out" "grpc=" 10
grpc=$(grep -o 'grpc=[^ ]*' "$work/dm.out" | head -1 | cut -d= -f2)

export HOME=$work/home XDG_CONFIG_HOME=$work/home/config
# No Master Node HTTP API: the sign-in is local (an empty value counts only from the .env file).
printf 'ZELVORANT_MASTER_NODE_API_URL=\nZELVORANT_INFERENCE_MOCK=1\n' >"$work/.env"
export ZELVORANT_MASTER_NODE_GRPC_URL=$grpc
export ZELVORANT_HWMON_DIR=$work/hwmon ZELVORANT_THERMAL_DIR=$work/thermal
(cd "$work" && "$node" settings --set max_temperature_c=80 >/dev/null)
(cd "$work" && ZELVORANT_PASSWORD=x exec "$node" mine --email bench@example.com) >"$work/node.out" 2>"$work/node.err" &
node_pid=$!
wait_for "$work/node.out" "Paused — too hot" 30
sleep 5
c0=$(cpu_seconds "$node_pid")
t0=$(date +%s.%N)
sleep "$window"
c1=$(cpu_seconds "$node_pid")
t1=$(date +%s.%N)
awk -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v rss="$(status_kib "$node_pid" VmRSS)" \
  -v hwm="$(status_kib "$node_pid" VmHWM)" \
  'BEGIN { d = t1 - t0; printf "paused node over %.1f s: CPU %.2f s = %.3f%% of one core; RSS %d KiB (peak %d KiB)\n", d, c1 - c0, 100 * (c1 - c0) / d, rss, hwm }'
grep -q 'Paused — too hot' "$work/node.out" && tail -c 300 "$work/node.out" | tr -d '\n' | grep -o '"pausedReason":"[^"]*"' | tail -1
