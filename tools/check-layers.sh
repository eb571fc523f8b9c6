#!/usr/bin/env bash
# Fails when a source of the core includes a folder its layer may not use:
#   ground/                          only ground/
#   model/                           ground/ and model/
#   inputs/ outputs/ site/ weather/  ground/, model/ and their own folder
#   run/                             any folder
# Usage: tools/check-layers.sh [REPO]
set -euo pipefail
repo=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$repo/simulation"
allowed() { # folder -> the folders it may include
  case $1 in
    ground) echo ground ;;
    model) echo ground model ;;
    inputs | outputs | site | weather) echo "ground model $1" ;;
    run) echo '*' ;;
    *) echo unknown ;;
  esac
}
status=0
for dir in */; do
  dir=${dir%/}
  may=$(allowed "$dir")
  if [ "$may" = unknown ]; then
    echo "simulation/$dir/: a folder this check does not know (add its layer here)"
    status=1
    continue
  fi
  [ "$may" = '*' ] && continue
  while IFS=: read -r file line include; do
    used=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"$include")
    if [[ " $may " != *" $used "* ]]; then
      echo "simulation/$file:$line: $dir/ may not include $used/ ($include)"
      status=1
    fi
  done < <(grep -n -H -E '^#include "[^/"]+/' "$dir"/* || true)
done
[ $status -eq 0 ] && echo "every include of the core runs down its layers"
exit $status
