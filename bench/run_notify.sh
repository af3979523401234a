#!/usr/bin/env bash
# Builds the notify benchmark (build-bench/) and prints, from one run on this machine, the
# time of one notify encoding for each list length and its ratio to the 10-entry baseline of
# the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-bench}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVELORA_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$BUILD" -j "${JOBS:-2}" --target notify_bench >/dev/null

out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$BUILD"/bench/notify_bench --benchmark_format=json --benchmark_out="$out" \
  --benchmark_out_format=json >/dev/null 2>&1

/usr/bin/python3 - "$out" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
runs = {int(b["name"].split("/")[1]): b for b in doc["benchmarks"]}
base = runs[10]["real_time"]
print(f"machine: {doc['context'].get('num_cpus')} cpus, load {doc['context'].get('load_avg')}")
for n in sorted(runs):
    b = runs[n]
    print(f"{n:6d} entries: {b['real_time'] / 1000:8.1f} us per notify, frame {int(b['frame_bytes'])} bytes,"
          f" ratio to 10 entries {b['real_time'] / base:6.2f}")
PY
