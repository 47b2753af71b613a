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

# A display number of its own, chosen under a lock among those that have neither a lock file nor a
# socket file, and given to the server. Letting Xvfb pick (-displayfd) is not safe beside other
# tests: a server in another network namespace binds the same number's abstract socket without a
# conflict and then replaces the socket file of the server that holds that number, and the socket
# file is the only way in for programs that a test starts in other namespaces. The server takes no
# key: only this machine's processes reach it, through its socket file.
exec 5>>/tmp/.parlox-pantallas.lock
if ! timeout 60 flock 5; then
    echo "aislado.sh: no se pudo tomar /tmp/.parlox-pantallas.lock para elegir pantalla" >&2
    exit 1
fi
numero=20
while [ -e "/tmp/.X$numero-lock" ] || [ -e "/tmp/.X11-unix/X$numero" ]; do
    numero=$((numero + 1))
done
Xvfb ":$numero" -screen 0 1280x1024x24 -nolisten tcp >"$dir/xvfb.log" 2>&1 5>&- &
pantalla=$!
lista=0
for _ in $(seq 1 200); do
    kill -0 "$pantalla" 2>/dev/null || break
    if [ -S "/tmp/.X11-unix/X$numero" ] && timeout 5 xdpyinfo -display ":$numero" >/dev/null 2>&1; then
        lista=1
        break
    fi
    sleep 0.05
done
exec 5>&-
if [ $lista -ne 1 ]; then
    echo "aislado.sh: Xvfb no arrancó en :$numero:" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
fi
export DISPLAY=":$numero"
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
