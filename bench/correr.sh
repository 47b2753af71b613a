#!/usr/bin/env bash
# Runs a command in a network namespace of its own (port 64000 free, loopback only) under a fresh
# virtual display. With --gestor, openbox manages the windows (the load tool's menus need it).
# The command is also in a PID namespace of its own, with a private /run/netns: killed, even by
# SIGKILL, it takes with it every process it started (a stopped daemon too) and every network
# namespace its test hosts made (tests/entorno/red_avahi.sh).
#   bench/correr.sh build-bench/bench/bench_parlox --benchmark_repetitions=5
#   bench/correr.sh --gestor build-bench/tools/carga/carga red --peers 100
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
gestor=""
if [ "${1:-}" = "--gestor" ]; then
    gestor="$raiz/tools/con-gestor-ventanas.sh"
    shift
fi
# The shell is the namespace's first process: when it ends, every process left in it is killed.
# xvfb-run stops the display server without waiting for it, so the shell waits, and the server
# removes its lock and socket files from /tmp as it always did.
exec unshare --pid --fork --kill-child --mount-proc --net sh -c '
    mkdir -p /run/netns && mount -t tmpfs -o mode=0755 parlox-netns /run/netns && ip link set lo up || exit 1
    xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
    resultado=$?
    for _ in $(seq 1 100); do
        pgrep -x Xvfb >/dev/null || break
        sleep 0.05
    done
    exit $resultado' sh ${gestor:+"$gestor"} "$@"
