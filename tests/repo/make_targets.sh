#!/usr/bin/env bash
# The Makefile's promises: make demo and make release build only the two programs they use (not
# every test), and the Makefile's own builds treat warnings as errors while a plain cmake build
# does not.
set -euo pipefail
src=${1:?usage: make_targets.sh <source-dir>}
cd "$src"
rc=0
recipe() {  # recipe TARGET: the commands make would run, continued lines joined
  make -n --no-print-directory BUILD=/nonexistent/build "$1" | sed -e ':a' -e '/\\$/N; s/\\\n//; ta'
}
builds() {  # builds TARGET: the cmake --build lines make would run, with a fresh build dir
  recipe "$1" | grep 'cmake --build' || true
}
for t in demo release; do
  line=$(builds "$t")
  if [ "$(wc -l <<<"$line")" != 1 ] || ! grep -q -- '--target velnd velnctl$' <<<"$line"; then
    echo "make $t builds more than velnd and velnctl: $line" >&2
    rc=1
  fi
done
for t in test asan tsan fuzz; do
  if ! recipe "$t" | grep 'cmake -S' | grep -q -- '-DVELN_WERROR=ON'; then
    echo "make $t configures without -DVELN_WERROR=ON" >&2
    rc=1
  fi
done
if recipe release-check | grep 'cmake -S' | grep -q WERROR; then
  echo "make release-check is not the plain build a packager runs" >&2
  rc=1
fi
if grep -n -- '-Werror' CMakeLists.txt | grep -v 'if(VELN_WERROR)' | grep -v 'add_compile_options(-Werror)$' | grep -v thread-safety; then
  echo "CMakeLists.txt turns warnings into errors outside VELN_WERROR" >&2
  rc=1
fi
exit $rc
