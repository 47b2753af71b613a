#!/usr/bin/env bash
# Runs a test program in a network namespace of its own, loopback up, so port 64000 is always free
# whatever else runs on the machine, with a private accessibility bus for driving other processes'
# windows (tests/entorno/atspi.py). The X display stays reachable: its socket in /tmp/.X11-unix is a
# file, seen from every network namespace.
#   tests/entorno/aislado.sh PROGRAMA ARGUMENTOS...
set -u
if [ -z "${PARLOX_AISLADO:-}" ]; then
    export PARLOX_AISLADO=1
    if [ "$(id -u)" -eq 0 ]; then
        exec unshare -n "$0" "$@"
    fi
    exec unshare -rn "$0" "$@"
fi
if ! ip link set lo up; then
    echo "aislado.sh: no se pudo levantar la interfaz lo en el espacio de red nuevo" >&2
    exit 1
fi
if [ -z "${DISPLAY:-}" ]; then
    echo "aislado.sh: no hay pantalla (DISPLAY); las pruebas corren bajo xvfb-run" >&2
    exit 1
fi

bus=$(mktemp -d /tmp/parlox-bus-XXXXXX)
export AT_SPI_BUS_ADDRESS="unix:path=$bus/socket"
# Known before the daemon starts, so the registry it launches on demand finds the same bus.
if ! dbus-daemon --config-file=/usr/share/defaults/at-spi2/accessibility.conf --address="$AT_SPI_BUS_ADDRESS" \
        --fork --print-pid=3 3>"$bus/pid"; then
    echo "aislado.sh: no arrancó el bus de accesibilidad (dbus-daemon, at-spi2-core)" >&2
    rm -rf "$bus"
    exit 1
fi

"$@"
resultado=$?
kill "$(cat "$bus/pid")" 2>/dev/null
rm -rf "$bus"
exit $resultado
