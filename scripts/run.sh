#!/usr/bin/env bash
# Installs what is missing, builds the plugin alone (the tests are built by
# scripts/test.sh), and starts it. With no NRI_PLUGIN_SOCKET it dials the
# runtime at /var/run/nri/nri.sock.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh >&2
scripts/build.sh build/release -- --target nri-oom-plugin >&2
exec build/release/nri-oom-plugin
