#!/usr/bin/env bash
# Chaos run: for MINUTES (default 10) zelvorant-devmaster and ollama-stub misbehave at random —
# frozen and dropped task-service connections, the Master forgetting its workers (what a restart
# looks like to a worker), slow and reset calls, refusals with every status code, lost answers,
# malformed tasks; Ollama down, answering 500, answering an in-band error, hanging — while three
# `zelvorant-node mine` run: two on one home (one node: at most one of them mines) and one on
# another, each SIGKILLed or stopped and restarted at random. Then every fault is lifted, the nodes
# settle what they hold, stop, and the ledger is printed: tasks credited by the Master per node,
# tasks credited locally, results pending, failures, registrations and the differences.
#
#   bench/chaos.sh BIN_DIR [MINUTES] [SEED]
#
# Needs curl and jq. Everything runs in a scratch folder that is removed at the end (KEEP=1 keeps it).
set -euo pipefail
bin=${1:?usage: chaos.sh BIN_DIR [MINUTES] [SEED]}
minutes=${2:-10}
RANDOM=${3:-$$}
scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${KEEP:-}" = 1 ]; then echo "kept $scratch" >&2; else rm -rf "$scratch"; fi
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
g=$(free_port); h=$(free_port); o=$(free_port)
state() { curl -s --max-time 5 "http://127.0.0.1:$h/admin/state"; }
faults() { curl -s --max-time 5 -o /dev/null -X POST -H 'Content-Type: application/json' -d "$1" "http://127.0.0.1:$h/admin/faults"; }

"$bin/zelvorant-devmaster" --grpc "127.0.0.1:$g" --http "127.0.0.1:$h" --tasks 2 --endless --keep 200000 \
  >"$scratch/master.out" 2>"$scratch/master.log" &
pids+=("$!")
for _ in $(seq 200); do grep -q "devmaster ready" "$scratch/master.out" 2>/dev/null && break; sleep 0.05; done

stub=
# start_stub [ENV…]: (re)starts ollama-stub with the given fault settings.
start_stub() {
  [ -n "$stub" ] && { kill -KILL "$stub" 2>/dev/null || true; wait "$stub" 2>/dev/null || true; }
  env OLLAMA_HOST="127.0.0.1:$o" OLLAMA_MODELS="$scratch/models" OLLAMA_STUB_MODELS=m:1 "$@" \
    "$bin/ollama-stub" serve 2>>"$scratch/stub.log" &
  stub=$!
  pids+=("$stub")
}
start_stub

printf 'ZELVORANT_MASTER_NODE_API_URL=\n' >"$scratch/.env"
declare -A nodepid home email
home[a1]=$scratch/home1 home[a2]=$scratch/home1 home[b]=$scratch/home2
email[a1]=a@example.com email[a2]=a@example.com email[b]=b@example.com
# node NAME: zelvorant-node mine in the background (signed in locally), its log appended.
node() {
  local n=$1
  (cd "$scratch" && exec env -i PATH="$PATH" HOME="${home[$n]}" XDG_CONFIG_HOME="${home[$n]}/config" \
    ZELVORANT_PASSWORD=x ZELVORANT_MASTER_NODE_GRPC_URL="127.0.0.1:$g" \
    ZELVORANT_OLLAMA_HOST="http://127.0.0.1:$o" ZELVORANT_OLLAMA_MODEL=m:1 ZELVORANT_OLLAMA_TIMEOUT=20s \
    "$bin/zelvorant-node" mine --verbose --email "${email[$n]}" >>"$scratch/$n.out" 2>>"$scratch/$n.log") &
  nodepid[$n]=$!
  pids+=("${nodepid[$n]}")
}
for n in a1 a2 b; do node "$n"; done

codes=(UNAVAILABLE DEADLINE_EXCEEDED ABORTED RESOURCE_EXHAUSTED INTERNAL UNKNOWN UNAUTHENTICATED
  INVALID_ARGUMENT NOT_FOUND FAILED_PRECONDITION PERMISSION_DENIED ALREADY_EXISTS CANCELLED)
methods=(GetTask SubmitTaskResult RegisterWorker AbandonTask)
declare -A injected
end=$(($(date +%s) + minutes * 60))
while [ "$(date +%s)" -lt "$end" ]; do
  sleep "$((1 + RANDOM % 4))"
  r=$((RANDOM % 16))
  case $r in
    0) faults '{"freeze_grpc":true}'; sleep $((2 + RANDOM % 10)); faults '{"freeze_grpc":false}'; k=freeze ;;
    1) curl -s --max-time 5 -o /dev/null -X POST "http://127.0.0.1:$h/admin/drop-connections"; k=drop ;;
    2) faults '{"unknown_workers":true}'; curl -s -o /dev/null -X POST "http://127.0.0.1:$h/admin/drop-connections"
       sleep 3; faults '{"unknown_workers":false}'; k=forgets-workers ;;
    3) faults "{\"delay_ms\":{\"GetTask\":$((5000 + RANDOM % 5000))}}"; sleep $((5 + RANDOM % 20))
       faults '{"delay_ms":{"GetTask":0}}'; k=slow-gettask ;;
    4) m=${methods[$((RANDOM % 4))]}; faults "{\"fail\":{\"$m\":{\"count\":$((1 + RANDOM % 4)),\"reset\":true}}}"; k=reset ;;
    5|6) c=${codes[$((RANDOM % ${#codes[@]}))]}; m=${methods[$((RANDOM % 2))]}
       faults "{\"fail\":{\"$m\":{\"code\":\"$c\",\"count\":$((1 + RANDOM % 3))}}}"; k="refuse-$c" ;;
    7) faults "{\"lose_answers\":{\"SubmitTaskResult\":$((1 + RANDOM % 3))}}"; k=lost-answer ;;
    8) faults "{\"malformed_tasks\":$((1 + RANDOM % 2))}"; k=malformed ;;
    9) kill -KILL "$stub" 2>/dev/null || true; sleep $((2 + RANDOM % 10)); start_stub; k=ollama-down ;;
    10) start_stub OLLAMA_STUB_STATUS_GENERATE=500; sleep $((2 + RANDOM % 8)); start_stub; k=ollama-500 ;;
    11) start_stub OLLAMA_STUB_STATUS_GENERATE=200 OLLAMA_STUB_STATUS_GENERATE_BODY='{"error":"model crashed"}'
        sleep $((2 + RANDOM % 8)); start_stub; k=ollama-inband ;;
    12) start_stub OLLAMA_STUB_DELAY_GENERATE_MS=600000; sleep $((5 + RANDOM % 10)); start_stub; k=ollama-hang ;;
    *) names=(a1 a2 b); n=${names[$((RANDOM % 3))]}
       if [ $((RANDOM % 2)) = 0 ]; then kill -KILL "${nodepid[$n]}" 2>/dev/null || true; k=node-sigkill
       else kill -TERM "${nodepid[$n]}" 2>/dev/null || true; k=node-stop; fi
       wait "${nodepid[$n]}" 2>/dev/null || true; node "$n" ;;
  esac
  injected[$k]=$((${injected[$k]:-0} + 1))
  # A refused `mine` (the node is taken) ends at once: start it again like a user would.
  for n in a1 a2 b; do kill -0 "${nodepid[$n]}" 2>/dev/null || node "$n"; done
done

# Settle: no fault, everything running, until no result is pending (at most 3 minutes).
faults '{"reset":true}'
start_stub
for n in a1 a2 b; do kill -0 "${nodepid[$n]}" 2>/dev/null || node "$n"; done
pending_of() { jq '.results | length' "$1/config/zelvorant-helm/pending_results.json" 2>/dev/null || echo 0; }
for _ in $(seq 180); do
  [ "$(pending_of "$scratch/home1")" = 0 ] && [ "$(pending_of "$scratch/home2")" = 0 ] && break
  sleep 1
done
curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -d '{"wait_hint_ms":1000}' "http://127.0.0.1:$h/admin/faults"
# Stop every node the way a user does, so tasks in hand are given back.
for n in a1 a2 b; do kill -TERM "${nodepid[$n]}" 2>/dev/null || true; done
for n in a1 a2 b; do wait "${nodepid[$n]}" 2>/dev/null || true; done
sleep 2
st=$(state)
echo "$st" >"$scratch/master_state.json"

echo "chaos run: $minutes min, seed ${3:-$$}; faults injected:"
for k in "${!injected[@]}"; do printf '  %-28s %d\n' "$k" "${injected[$k]}"; done | sort
local_tasks() { jq --arg e "$2" '.users[$e].tasks_completed // 0' "$1/config/zelvorant-helm/mining_stats.json" 2>/dev/null || echo 0; }
printf '\n%-16s %-8s %8s %8s %8s %9s %8s %8s %8s\n' user home master local pending failures regs dup diff
for pair in "a@example.com home1 a1 a2" "b@example.com home2 b"; do
  set -- $pair
  u=$1 hname=$2 hm=$scratch/$2
  shift 2
  logs=()
  for n in "$@"; do logs+=("$scratch/$n.log"); done
  node=$(cat "$hm/config/ZELVORANT-HELM/node_id" 2>/dev/null || echo none)
  # Credited by the Master: "result accepted" (a repeat answers "result already credited" and
  # credits nothing); a task id credited twice is a double credit.
  master=$(echo "$st" | jq --arg n "$node" '[.results[] | select(.accepted and .message == "result accepted" and .node_id == $n) | .task_id] | unique | length')
  dup=$(echo "$st" | jq --arg n "$node" '[.results[] | select(.accepted and .message == "result accepted" and .node_id == $n)] | length - ([.[] | .task_id] | unique | length)')
  local_credits=$(local_tasks "$hm" "$u")
  pend=$(pending_of "$hm")
  fail=$(cat "${logs[@]}" | grep -c ' case=final' || true)
  regs=$(cat "${logs[@]}" | grep -c 'HANDSHAKE ok\|RECONNECT ok' || true)
  printf '%-16s %-8s %8s %8s %8s %9s %8s %8s %8s\n' "$u" "$hname" "$master" "$local_credits" "$pend" "$fail" "$regs" \
    "$dup" "$((master - local_credits))"
done
echo
echo "master: registrations $(echo "$st" | jq '.counters.worker_registrations'), submissions accepted $(echo "$st" | jq '.counters.submissions_accepted'), tasks left assigned $(echo "$st" | jq '.assignments | length')"
echo "refused starts (node already mining): $(cat "$scratch"/a1.out "$scratch"/a2.out "$scratch"/a1.log "$scratch"/a2.log | grep -c 'already mining in another process' || true)"
