#!/usr/bin/env bash
# `zelvorant-node mine` against a Master that is slow or silent, with the product's time limits:
#   1. GetTask answers after DELAY ms (default 9000, past the client's 8 s poll deadline) for
#      SECONDS (default 120): registrations made, and per hour;
#   2. the Master stops answering (frozen connection) while an inference runs, and while a poll
#      waits: time from SIGINT to the end of the process (Ctrl-C).
#
#   bench/slow_master.sh BIN_DIR [SECONDS] [DELAY_MS]
#
# Needs curl and jq. Everything runs in a scratch folder that is removed at the end.
set -euo pipefail
bin=${1:?usage: slow_master.sh BIN_DIR [SECONDS] [DELAY_MS]}
secs=${2:-120}
delay=${3:-9000}
scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
now_ms() { date +%s%3N; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
g=$(free_port); h=$(free_port); o=$(free_port)
state() { curl -s "http://127.0.0.1:$h/admin/state"; }
admin() { curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -d "$1" "http://127.0.0.1:$h/admin$2"; }

"$bin/zelvorant-devmaster" --grpc "127.0.0.1:$g" --http "127.0.0.1:$h" --tasks 0 \
  >"$scratch/master.out" 2>"$scratch/master.log" &
pids+=("$!")
for _ in $(seq 200); do grep -q "devmaster ready" "$scratch/master.out" 2>/dev/null && break; sleep 0.05; done
OLLAMA_HOST="127.0.0.1:$o" OLLAMA_MODELS="$scratch/models" OLLAMA_STUB_MODELS=m:1 OLLAMA_STUB_DELAY_GENERATE_MS=600000 \
  "$bin/ollama-stub" serve 2>"$scratch/stub.log" &
pids+=("$!")
printf 'ZELVORANT_MASTER_NODE_API_URL=\n' >"$scratch/.env"
node() {
  (cd "$scratch" && exec env -i PATH="$PATH" HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/config" \
    ZELVORANT_PASSWORD=x ZELVORANT_MASTER_NODE_GRPC_URL="127.0.0.1:$g" \
    ZELVORANT_OLLAMA_HOST="http://127.0.0.1:$o" ZELVORANT_OLLAMA_MODEL=m:1 \
    "$bin/zelvorant-node" mine --verbose --email bench@example.com >"$scratch/$1.out" 2>"$scratch/$1.log") &
  nodepid=$!
  pids+=("$nodepid")
}

# 1. A slow Master.
admin "{\"delay_ms\":{\"GetTask\":$delay}}" /faults
node slow
sleep "$secs"
regs=$(state | jq '.counters.worker_registrations')
kill -TERM "$nodepid"; wait "$nodepid" 2>/dev/null || true
printf 'GetTask answering after %d ms for %d s: %d registrations (%s per hour), %d poll back-offs\n' "$delay" "$secs" \
  "$regs" "$(awk "BEGIN{printf \"%.0f\", $regs*3600/$secs}")" "$(grep -c 'TASK backoff' "$scratch/slow.log" || true)"
admin '{"reset":true}' /faults

# 2. A silent Master: Ctrl-C during an inference, then during a poll.
stop_time() {  # NAME: SIGINT the node, print the ms until it ended
  local t0 t1
  t0=$(now_ms)
  kill -INT "$nodepid"
  wait "$nodepid" 2>/dev/null || true
  t1=$(now_ms)
  printf '%-36s %6d ms\n' "$1" $((t1 - t0))
}
rm -rf "$scratch/home"
node infer
until grep -qs "TASK queue idle" "$scratch/infer.log"; do sleep 0.1; done
admin '{"count":1}' /tasks
until grep -qs "TASK recv" "$scratch/infer.log"; do sleep 0.1; done
sleep 1
admin '{"freeze_grpc":true}' /faults
stop_time "Ctrl-C, silent Master, inference"
admin '{"freeze_grpc":false}' /faults
rm -rf "$scratch/home"
node poll
until grep -qs "TASK queue idle" "$scratch/poll.log"; do sleep 0.1; done
admin '{"freeze_grpc":true}' /faults
sleep 2  # the next poll goes out into the frozen connection
stop_time "Ctrl-C, silent Master, poll"
admin '{"freeze_grpc":false}' /faults
