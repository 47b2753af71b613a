#!/usr/bin/env bash
# Runs a command in a network namespace of its own (port 64000 free, loopback only) under a fresh
# virtual display. With --gestor, openbox manages the windows (the load tool's menus need it).
#   bench/correr.sh build-bench/bench/bench_parlox --benchmark_repetitions=5
#   bench/correr.sh --gestor build-bench/tools/carga/carga red --peers 100
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
gestor=""
if [ "${1:-}" = "--gestor" ]; then
    gestor="$raiz/tools/con-gestor-ventanas.sh"
    shift
fi
orden=$(printf '%q ' "$@")
exec unshare -n sh -c "ip link set lo up && xvfb-run -a -s '-screen 0 1280x1024x24' $gestor $orden"
