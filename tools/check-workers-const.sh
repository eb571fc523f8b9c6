#!/usr/bin/env bash
# Fails unless the compiler keeps the sweep's workers from changing what
# they share: the sweep hands work to the pool only through the typed
# for_each_in_order (a plain function over a const view), a worker that
# writes its view or a lambda that captures state does not compile, and a
# worker that only reads does.
# Usage: tools/check-workers-const.sh CXX [REPO]
set -euo pipefail
cxx=${1:?usage: check-workers-const.sh CXX [REPO]}
repo=${2:-$(cd "$(dirname "$0")/.." && pwd)}
source=$repo/tests/compile_fail/pool_worker.cpp
compile() { "$cxx" -std=c++20 -fsyntax-only -I"$repo/simulation" "$@" "$source" 2>/dev/null; }
status=0
untyped=$(grep -n -E '(for_each_in_order|for_each)\(' "$repo"/simulation/*/*.cpp "$repo"/simulation/*/*.h |
  grep -v -E 'worker_pool\.h|for_each_in_order<' || true)
if [ -n "$untyped" ]; then
  echo "work handed to the pool without the typed, const form:"
  echo "$untyped"
  status=1
fi
compile || { echo "a worker that only reads its const view does not compile"; status=1; }
compile -DWRITES_VIEW && { echo "a worker that writes its view compiles"; status=1; }
compile -DCAPTURES_STATE && { echo "a worker lambda that captures state compiles"; status=1; }
[ $status -eq 0 ] && echo "the sweep's workers can only read what they share"
exit $status
