#!/usr/bin/env bash
# Runs every libFuzzer target in the build directory for a bounded time. Each starts from its
# checked-in seeds (fuzz/corpus/<target>, real messages written by fuzz/seeds.cc) and, for the
# wire, handshake, control and invitation targets, a dictionary (fuzz/dict); new inputs go to a
# scratch directory, so the checked-in corpus stays as it is.
set -euo pipefail
dir=$1
seconds=${2:-20}
top=$(cd "$(dirname "$0")/.." && pwd)
found=0

dict_for() {
  case $1 in
    wire_parse_fuzz | receive_fuzz | control_fuzz | tlslink_frame_fuzz | noiseik_read_fuzz | \
      ptb_fuzz | tun_read_fuzz) echo "$top/fuzz/dict/wire.dict" ;;
    control_request_fuzz | control_reply_fuzz) echo "$top/fuzz/dict/control.dict" ;;
    invite_fuzz | discovery_cache_fuzz | config_fuzz) echo "$top/fuzz/dict/invite.dict" ;;
  esac
}

while IFS= read -r bin; do
  found=1
  name=$(basename "$bin")
  corpus=$(mktemp -d)
  args=(-max_total_time="$seconds" -max_len=4096 -print_final_stats=0)
  dict=$(dict_for "$name")
  [ -n "$dict" ] && args+=(-dict="$dict")
  seeds=()
  [ -d "$top/fuzz/corpus/$name" ] && seeds=("$top/fuzz/corpus/$name")
  echo "fuzz: $name for ${seconds}s${seeds:+ from $(ls "${seeds[0]}" | wc -l) seeds}${dict:+, dictionary $(basename "$dict")}"
  "$bin" "${args[@]}" "$corpus" "${seeds[@]}" >"$corpus.log" 2>&1 || {
    tail -50 "$corpus.log"
    echo "fuzz: $name failed" >&2
    rm -rf "$corpus" "$corpus.log"
    exit 1
  }
  rm -rf "$corpus" "$corpus.log"
done < <(find "$dir" -type f -name '*_fuzz' -perm -u+x | sort)
[ "$found" = 1 ] || echo "fuzz: no targets built"
