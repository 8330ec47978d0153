#!/usr/bin/env bash
# Runs every libFuzzer target in the build directory for a bounded time.
set -euo pipefail
dir=$1
seconds=${2:-20}
found=0
while IFS= read -r bin; do
  found=1
  name=$(basename "$bin")
  corpus=$(mktemp -d)
  echo "fuzz: $name for ${seconds}s"
  "$bin" -max_total_time="$seconds" -max_len=4096 -print_final_stats=0 "$corpus" >"$corpus.log" 2>&1 || {
    tail -50 "$corpus.log"
    echo "fuzz: $name failed" >&2
    rm -rf "$corpus" "$corpus.log"
    exit 1
  }
  rm -rf "$corpus" "$corpus.log"
done < <(find "$dir" -type f -name '*_fuzz' -perm -u+x | sort)
[ "$found" = 1 ] || echo "fuzz: no targets built"
