#!/usr/bin/env bash
# While the daemon cannot reload its configuration, nothing we ship may offer a reload: the
# systemd unit has no ExecReload (systemctl reload would only log an error while the operator
# believes the new configuration is live) and the docs do not tell anyone to use one.
set -euo pipefail
src=${1:?usage: reload_docs.sh <source-dir>}
cd "$src"
if ! grep -q '"reload not supported"' src/daemon/daemon.cc; then
  echo "the daemon reloads; nothing to check"
  exit 0
fi
rc=0
if grep -n '^ExecReload' packaging/systemd/*.service; then
  echo "the systemd unit offers a reload the daemon refuses" >&2
  rc=1
fi
if grep -n 'systemctl reload\|hang-up.*read.*configuration again' README.md docs/*.md; then
  echo "the docs promise a reload the daemon refuses" >&2
  rc=1
fi
exit $rc
