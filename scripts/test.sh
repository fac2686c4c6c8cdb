#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the plain build,
# the whole suite again under AddressSanitizer with UndefinedBehaviorSanitizer,
# the whole suite again under ThreadSanitizer, and a short run of each fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
jobs=$(nproc)

echo "== plain build"
scripts/build.sh build/release
ctest --test-dir build/release --output-on-failure --parallel "$jobs"

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
scripts/build.sh build/asan -DNRI_SANITIZE=address
ctest --test-dir build/asan --output-on-failure --parallel "$jobs"

echo "== ThreadSanitizer"
scripts/build.sh build/tsan -DNRI_SANITIZE=thread
ctest --test-dir build/tsan --output-on-failure --parallel "$jobs"

echo "== fuzzing, briefly"
scripts/fuzz.sh
