#!/usr/bin/env bash
# Runs test binaries of a ThreadSanitizer build one after another, each writing its own log; the
# log is shown and the run fails as soon as a binary fails or ThreadSanitizer reports a race.
# tests/tsan.supp names the races that are known and being fixed elsewhere.
# Usage: scripts/tsan.sh <build-dir> <test binary name>...
set -euo pipefail
dir=$(cd "${1:?usage: tsan.sh <build-dir> <test>...}" && pwd)
shift
top=$(cd "$(dirname "$0")/.." && pwd)
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$top/tests/tsan.supp ${TSAN_OPTIONS:-}"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for name in "$@"; do
  bin=$(find "$dir" -type f -name "$name" -perm -u+x | head -1)
  [ -n "$bin" ] || { echo "tsan: $name not built in $dir" >&2; exit 1; }
  start=$SECONDS
  if ! (cd "$(dirname "$bin")" && "$bin") >"$log" 2>&1 || grep -q 'WARNING: ThreadSanitizer' "$log"; then
    cat "$log"
    echo "tsan: $name failed" >&2
    exit 1
  fi
  echo "tsan: $name passed ($(grep -o '[0-9]* tests\? from [0-9]* test suites\? ran' "$log" | head -1), $((SECONDS - start)) s)"
done
