#!/usr/bin/env bash
# Sets up, builds and runs the host. Arguments are passed to velloro-host;
# without any, it runs headless (status on the terminal) with a pairing code shown.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh default
host=build/default/bin/velloro-host
if [ ! -x "$host" ]; then
  echo "run: the host executable is not built yet; only the libraries exist so far." >&2
  exit 1
fi
if [ $# -eq 0 ]; then set -- --headless --show-code; fi
exec "$host" "$@"
