#!/usr/bin/env bash
# Runs every micro benchmark in the build directory, then the overlay benchmark when present.
set -euo pipefail
dir=${1:-build}
while IFS= read -r bin; do
  echo "== $(basename "$bin")"
  "$bin" --benchmark_min_time=0.5
done < <(find "$dir" -type f -name '*_bench' -perm -u+x | sort)
if [ -x tests/e2e/overlay_bench.sh ]; then
  bash tests/e2e/overlay_bench.sh "$dir"
fi
# Forty, a hundred and a hundred and fifty nodes in a full mesh: how long until every pair
# talks, each daemon's memory, and the idle mesh's traffic and CPU; then 150 nodes that know
# only the first node's endpoint.
if [ -f tests/e2e/mesh_bench.sh ]; then
  for n in 40 100 150; do MESH_NODES=$n bash tests/e2e/mesh_bench.sh "$dir"; done
  MESH_NODES=150 MESH_ONE_ENDPOINT=1 bash tests/e2e/mesh_bench.sh "$dir"
fi
# How fast members meet and heal behind every kind of NAT in the lab.
if [ -f tests/e2e/connect_bench.sh ]; then
  bash tests/e2e/connect_bench.sh "$dir"
fi
