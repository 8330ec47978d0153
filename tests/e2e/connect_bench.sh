#!/usr/bin/env bash
# The connectivity rows of connect.sh, reported rather than asserted (make bench).
CONNECT_BENCH=1 exec bash "$(dirname "$0")/connect.sh" "$@"
