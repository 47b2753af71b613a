#!/usr/bin/env bash
# Runs a command as the test programs run (tests/entorno/aislado.sh): in process, mount and network
# namespaces of its own, with a private /tmp and /run/netns, loopback only and a fresh virtual
# display. Port 64000 is free, nothing leaves the namespace, and a benchmark killed, even by SIGKILL,
# leaves no process (a stopped daemon included), display, file in /tmp or network namespace behind.
# The display is bare unless --gestor asks for openbox to manage the windows (the load tool's menus
# need it). Files the command writes under /tmp go with the private /tmp: write results elsewhere.
#   bench/correr.sh build-bench/bench/bench_parlox --benchmark_repetitions=5
#   bench/correr.sh --gestor build-bench/tools/carga/carga red --peers 100
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
if [ "${1:-}" = "--gestor" ]; then
    shift
    unset PARLOX_SIN_GESTOR
else
    export PARLOX_SIN_GESTOR=1
fi
exec "$raiz/tests/entorno/aislado.sh" "$@"
