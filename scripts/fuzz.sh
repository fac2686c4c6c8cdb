#!/usr/bin/env bash
# Builds the libFuzzer targets in build/fuzz and runs each one briefly from
# a copy of its seed corpus; fails on any crash, leak, timeout or memory
# blow-up. scripts/fuzz.sh [seconds per target, default 25]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
seconds=${1:-25}
targets=(frame_reader ttrpc_server create_container)

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNRI_FUZZ=ON -DNRI_SANITIZE= >/dev/null
cmake --build build/fuzz --parallel --target "${targets[@]/#/fuzz_}"

# New inputs go to a copy, never into the checked-in corpus; what fails is
# kept in build/fuzz/findings for a regression test.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p build/fuzz/findings
for target in "${targets[@]}"; do
  cp -r "fuzz/corpus/$target" "$work/$target"
  echo "fuzz_$target: ${seconds}s"
  # One input may not run for 10 s, the process may not exceed 1 GiB, and
  # no single allocation may exceed 64 MiB: far above the largest frame or
  # message that the code is meant to hold.
  "build/fuzz/fuzz/fuzz_$target" "$work/$target" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=1024 -malloc_limit_mb=64 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/findings/$target-" 2>"$work/$target.log" ||
    { tail -n 60 "$work/$target.log"; echo "fuzz_$target failed" >&2; exit 1; }
  grep -E '^(#[0-9]+[[:space:]]+DONE|stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb))' \
    "$work/$target.log"
done
