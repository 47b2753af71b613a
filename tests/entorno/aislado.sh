#!/usr/bin/env bash
# Runs a test program in a network namespace of its own, loopback up, so port 64000 is always free
# whatever else runs on the machine; with a host name of its own that a test may change; on a
# virtual display of its own managed by openbox, so tests running side by side never take each
# other's keyboard focus; and with a private accessibility bus for driving other processes' windows
# (tests/entorno/atspi.py).
#   tests/entorno/aislado.sh PROGRAMA ARGUMENTOS...
set -u
if [ -z "${PARLOX_AISLADO:-}" ]; then
    export PARLOX_AISLADO=1
    if [ "$(id -u)" -eq 0 ]; then
        exec unshare -n -u "$0" "$@"
    fi
    exec unshare -r -n -u "$0" "$@"
fi
raiz="$(cd "$(dirname "$0")/../.." && pwd)"
if ! ip link set lo up; then
    echo "aislado.sh: no se pudo levantar la interfaz lo en el espacio de red nuevo" >&2
    exit 1
fi

dir=$(mktemp -d /tmp/parlox-aislado-XXXXXX)
pantalla="" bus_pid=""
Terminar() {
    [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
    [ -n "$pantalla" ] && kill "$pantalla" 2>/dev/null && wait "$pantalla" 2>/dev/null
    rm -rf "$dir"
}
trap Terminar EXIT

# The server picks a free display number itself and writes it once it accepts clients. It takes
# no key: only this machine's processes reach it, through its socket file.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/pantalla" >"$dir/xvfb.log" 2>&1 &
pantalla=$!
for _ in $(seq 1 200); do
    [ -s "$dir/pantalla" ] && break
    kill -0 "$pantalla" 2>/dev/null || break
    sleep 0.05
done
if [ ! -s "$dir/pantalla" ]; then
    echo "aislado.sh: Xvfb no arrancó:" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
fi
export DISPLAY=":$(head -n 1 "$dir/pantalla")"
unset XAUTHORITY

# The bridge's sockets go here rather than into the HOME a test inspects.
export XDG_RUNTIME_DIR="$dir/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
export AT_SPI_BUS_ADDRESS="unix:path=$dir/bus"
# Known before the daemon starts, so the registry it launches on demand finds the same bus.
if ! dbus-daemon --config-file=/usr/share/defaults/at-spi2/accessibility.conf --address="$AT_SPI_BUS_ADDRESS" \
        --fork --print-pid=4 4>"$dir/bus.pid"; then
    echo "aislado.sh: no arrancó el bus de accesibilidad (dbus-daemon, at-spi2-core)" >&2
    exit 1
fi
bus_pid=$(cat "$dir/bus.pid")

"$raiz/tools/con-gestor-ventanas.sh" "$@"
