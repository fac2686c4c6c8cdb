#!/usr/bin/env bash
# Configures and builds one build tree:
#   scripts/build.sh DIR [cmake options] [-- build options]
# Build options go to `cmake --build`, e.g. `-- --target nri-oom-plugin` to
# build the plugin alone rather than everything.
set -euo pipefail
dir=$1
shift
configure=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  configure+=("$1")
  shift
done
[ $# -gt 0 ] && shift  # the --
cmake -S "$(dirname "$0")/.." -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "${configure[@]}" >/dev/null
cmake --build "$dir" --parallel "$@"
