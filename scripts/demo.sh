#!/usr/bin/env bash
# The demo: a simulated three-node cluster (bxsim) on 127.0.0.1 and the agent measuring it every
# 10 seconds into a store under build-demo/, serving the query API on port 8080
# (VEK_DEMO_PORT to change it). Stop with Ctrl-C.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

port="${VEK_DEMO_PORT:-8080}"
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_BUILD_TESTS=OFF >/dev/null
cmake --build build-demo --target vek bxsim -j "${VEK_JOBS:-$(nproc)}"

work=build-demo/demo
rm -rf "$work" && mkdir -p "$work"
build-demo/tools/bxsim/bxsim --scenario scripts/demo/cluster.toml >"$work/bxsim.out" 2>&1 &
sim=$!
agent=""
cleanup() {
  [ -n "$agent" ] && kill "$agent" 2>/dev/null
  kill "$sim" 2>/dev/null
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

for _ in $(seq 1 100); do grep -q '^ready' "$work/bxsim.out" && break; sleep 0.1; done
grep -q '^ready' "$work/bxsim.out" || { echo "bxsim did not start:"; cat "$work/bxsim.out"; exit 1; }
seed=$(awk '/^node /{print $3; exit}' "$work/bxsim.out")
echo "Simulated cluster:"; grep '^node ' "$work/bxsim.out"

cat <<TXT

The agent measures the cluster every 10 seconds. Try, in another terminal:
  curl -s http://127.0.0.1:$port/v1/entries | jq .
  curl -s http://127.0.0.1:$port/v1/health
  open http://127.0.0.1:$port/v1/swagger/index.html
  open http://127.0.0.1:$port/v1/dashboard/
  curl -s http://127.0.0.1:$port/metrics
  build-demo/src/vek log -f $work/vek.store -k level -v info
  build-demo/src/vek data -h $seed

TXT
build-demo/src/vek start -h "$seed" --freq 10 --store-file "$work/vek.store" \
  --agent-port "$port" &
agent=$!
wait "$agent"
