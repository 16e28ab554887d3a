#!/usr/bin/env bash
# The worker on the faulty roads, with the product's pauses (no test options): zelvorant-node mine
# against zelvorant-devmaster and ollama-stub on loopback. For each road it prints the time from
# the end of the fault to the first credited task, the tasks left assigned to the node, the
# results lost (computed but neither credited nor still pending), and for a down Ollama the
# GetTask calls per minute.
#
#   bench/worker_roads.sh BIN_DIR [DOWN_SECONDS]
#
# Needs curl and jq. Everything runs in a scratch folder that is removed at the end.
set -euo pipefail
bin=${1:?usage: worker_roads.sh BIN_DIR [DOWN_SECONDS]}
down=${2:-30}
scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

now_ms() { date +%s%3N; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start_master GRPC_PORT HTTP_PORT [flags…]: a devmaster in the background; its pid in $master.
start_master() {
  local g=$1 h=$2
  shift 2
  "$bin/zelvorant-devmaster" --grpc "127.0.0.1:$g" --http "127.0.0.1:$h" "$@" \
    >"$scratch/master.out" 2>>"$scratch/master.log" &
  master=$!
  pids+=("$master")
  for _ in $(seq 100); do grep -q "devmaster ready" "$scratch/master.out" 2>/dev/null && return; sleep 0.05; done
  echo "devmaster did not start" >&2
  exit 1
}
state() { curl -s "http://127.0.0.1:$1/admin/state"; }
admin() { curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -d "$2" "http://127.0.0.1:$1/admin$3"; }
# first_credit HTTP_PORT: waits for an accepted result and prints the time it was seen (ms).
first_credit() {
  until [ "$(state "$1" | jq '[.results[] | select(.accepted)] | length')" -gt 0 ]; do sleep 0.1; done
  now_ms
}
# node NAME EXTRA_ENV…: zelvorant-node mine in the background, signed in locally, mock or not.
node() {
  local name=$1
  shift
  (cd "$scratch" && exec env -i PATH="$PATH" HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/config" \
    ZELVORANT_PASSWORD=x "$@" \
    "$bin/zelvorant-node" mine --email bench@example.com >"$scratch/$name.out" 2>"$scratch/$name.log") &
  nodepid=$!
  pids+=("$nodepid")
}
stop_node() { kill -TERM "$nodepid" 2>/dev/null || true; wait "$nodepid" 2>/dev/null || true; }
report() {  # ROAD FAULT_END_MS CREDIT_MS HTTP_PORT LOG
  local assigned lost computed credited pending
  assigned=$(state "$4" | jq '.assignments | length')
  computed=$(grep -c "TASK inference done" "$5" || true)
  credited=$(state "$4" | jq '[.results[] | select(.accepted)] | length')
  pending=$(jq '.results | length' "$scratch/home/config/zelvorant-helm/pending_results.json" 2>/dev/null || echo 0)
  lost=$((computed - credited - pending))
  printf '%-34s fault end → first credit %6d ms   left assigned %d   results lost %d\n' \
    "$1" $(($3 - $2)) "$assigned" "$lost"
}

g=$(free_port); h=$(free_port); o=$(free_port)
# Local sign-in only: no account API (an empty key in the environment would fall back to the default).
printf 'ZELVORANT_MASTER_NODE_API_URL=\n' >"$scratch/.env"

# Road 1: Ollama down for DOWN seconds, then up.
start_master "$g" "$h" --tasks 5 --endless
node ollama ZELVORANT_MASTER_NODE_GRPC_URL="127.0.0.1:$g" ZELVORANT_OLLAMA_HOST="http://127.0.0.1:$o" \
  ZELVORANT_OLLAMA_MODEL=m:1
sleep "$down"
calls=$(state "$h" | jq '.counters.get_task_calls')
OLLAMA_HOST="127.0.0.1:$o" OLLAMA_MODELS="$scratch/models" OLLAMA_STUB_MODELS=m:1 "$bin/ollama-stub" serve \
  2>"$scratch/stub.log" &
pids+=("$!")
up=$(now_ms)
credit=$(first_credit "$h")
stop_node
printf 'Ollama down %ss: GetTask calls %d (%s per minute)\n' "$down" "$calls" "$(awk "BEGIN{printf \"%.1f\", $calls*60/$down}")"
report "Ollama down, then up" "$up" "$credit" "$h" "$scratch/ollama.log"
kill "$master"; wait "$master" 2>/dev/null || true
rm -rf "$scratch/home"

# Road 2: master restarted on the same address with its state forgotten (2 s down).
start_master "$g" "$h" --tasks 0
node restart ZELVORANT_MASTER_NODE_GRPC_URL="127.0.0.1:$g" ZELVORANT_INFERENCE_MOCK=1
until grep -qs "TASK queue idle" "$scratch/restart.log"; do sleep 0.1; done
kill -KILL "$master"; wait "$master" 2>/dev/null || true
sleep 2
start_master "$g" "$h" --tasks 0 --faults '{"unknown_workers":true}'
up=$(now_ms)
admin "$h" '{"count":1}' /tasks
credit=$(first_credit "$h")
stop_node
report "master restart, state forgotten" "$up" "$credit" "$h" "$scratch/restart.log"
kill "$master"; wait "$master" 2>/dev/null || true
rm -rf "$scratch/home"

# Road 3: six failing submissions (two rounds), then the master answers.
start_master "$g" "$h" --tasks 0 --fail SubmitTaskResult=UNAVAILABLE:6
node submit ZELVORANT_MASTER_NODE_GRPC_URL="127.0.0.1:$g" ZELVORANT_INFERENCE_MOCK=1
until grep -qs "TASK queue idle" "$scratch/submit.log"; do sleep 0.1; done
admin "$h" '{"count":1}' /tasks
until [ "$(state "$h" | jq '.counters.injected_failures')" -ge 6 ]; do sleep 0.02; done
up=$(now_ms)
credit=$(first_credit "$h")
stop_node
report "outage during submission" "$up" "$credit" "$h" "$scratch/submit.log"
kill "$master"; wait "$master" 2>/dev/null || true
rm -rf "$scratch/home"

# Road 4: the program ends with a result pending; the next run submits it.
start_master "$g" "$h" --tasks 0 --fail SubmitTaskResult=UNAVAILABLE:100000
node first ZELVORANT_MASTER_NODE_GRPC_URL="127.0.0.1:$g" ZELVORANT_INFERENCE_MOCK=1
admin "$h" '{"count":1}' /tasks
until grep -qs "TASK pending kept" "$scratch/first.log"; do sleep 0.1; done
stop_node
admin "$h" '{"reset":true}' /faults
up=$(now_ms)
node second ZELVORANT_MASTER_NODE_GRPC_URL="127.0.0.1:$g" ZELVORANT_INFERENCE_MOCK=1
credit=$(first_credit "$h")
stop_node
cat "$scratch/first.log" >>"$scratch/second.log"
report "program restart, result pending" "$up" "$credit" "$h" "$scratch/second.log"
