#!/usr/bin/env bash
# Builds the crypto benchmarks (build-bench/) and prints, from one run on this machine:
# Shannon and AES-128-CTR throughput in MB/s, OpenSSL's AES-128-CTR on the same buffer size,
# and the ratio ours / OpenSSL.
set -euo pipefail
cd "$(dirname "$0")/.."
BYTES=16384
SECONDS_PER_TEST=${SECONDS_PER_TEST:-3}

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVELORA_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j "${JOBS:-2}" --target crypto_bench >/dev/null

out=$(mktemp)
trap 'rm -f "$out"' EXIT
build-bench/bench/crypto_bench --benchmark_min_time="$SECONDS_PER_TEST" \
  --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
ossl=$(openssl speed -evp aes-128-ctr -bytes "$BYTES" -seconds "$SECONDS_PER_TEST" -mr 2>/dev/null \
  | awk -F: '/^\+F:/ {print $4}')

/usr/bin/python3 - "$out" "$BYTES" "$ossl" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
size, ossl = sys.argv[2], float(sys.argv[3])  # openssl -mr reports bytes per second
rate = {b["name"]: b["bytes_per_second"] / 1e6 for b in doc["benchmarks"]}
print(f"machine: {doc['context'].get('num_cpus')} cpus, load {doc['context'].get('load_avg')}")
for name in sorted(rate):
    print(f"{name:28s} {rate[name]:10.1f} MB/s")
ours = rate[f"BM_Aes128Ctr/{size}"]
print(f"{'openssl aes-128-ctr/' + size:28s} {ossl / 1e6:10.1f} MB/s")
print(f"AES-128-CTR ours/openssl: {ours / (ossl / 1e6):.3f}")
print(f"Shannon/{size}: {rate[f'BM_ShannonEncrypt/{size}']:.1f} MB/s")
PY
