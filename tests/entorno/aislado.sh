#!/usr/bin/env bash
# Runs a test program in namespaces of its own, so that nothing it starts outlives it and nothing of
# the machine's reaches it:
#  - process ids: unshare forks the first process of the namespace and kills it when unshare itself
#    dies, even by SIGKILL, and the kernel then ends every process in the namespace (daemons that
#    detached included);
#  - mounts: a private /tmp and /run/netns, which vanish with the last process, so no temporary
#    directory, display lock, socket or network namespace of a test stays behind;
#  - network, loopback up, so port 64000 is always free whatever else runs on the machine; host
#    name, which a test may change; System V IPC;
#  - its own virtual display managed by openbox (bare with PARLOX_SIN_GESTOR=1), so tests running side by side never take each
#    other's keyboard focus; a private accessibility bus for driving other processes' windows
#    (tests/entorno/atspi.py); no session bus and no system bus but those a test starts itself.
#   tests/entorno/aislado.sh PROGRAMA ARGUMENTOS...
set -u
if [ -z "${PARLOX_AISLADO:-}" ]; then
    export PARLOX_AISLADO=1
    opciones=(--pid --fork --kill-child --mount-proc --net --uts --ipc)
    [ "$(id -u)" -eq 0 ] || opciones=(--map-root-user "${opciones[@]}")
    exec unshare "${opciones[@]}" "$0" "$@"
fi
raiz="$(cd "$(dirname "$0")/../.." && pwd)"
if ! ip link set lo up; then
    echo "aislado.sh: no se pudo levantar la interfaz lo en el espacio de red nuevo" >&2
    exit 1
fi

# The private /tmp hides the machine's, so the entries of the machine's /tmp that this run names
# (sources, build, working directory, program search path) are bound back in at the same paths.
exec 7</tmp
if ! mount -t tmpfs -o mode=1777 parlox-tmp /tmp; then
    echo "aislado.sh: no se pudo montar un /tmp propio" >&2
    exit 1
fi
IFS=: read -r -a busqueda <<<"${PATH:-}"
for ruta in "$raiz" "$PWD" "$@" "${PARLOX_BINARIO:-}" "${PARLOX_ATSPI:-}" "${busqueda[@]}"; do
    case "$ruta" in /tmp/?*) ;; *) continue ;; esac
    entrada=${ruta#/tmp/}
    entrada=${entrada%%/*}
    if [ -e "/tmp/$entrada" ] || [ ! -e "/proc/self/fd/7/$entrada" ]; then
        continue
    fi
    if [ -d "/proc/self/fd/7/$entrada" ]; then mkdir "/tmp/$entrada"; else : >"/tmp/$entrada"; fi
    if ! mount --no-canonicalize --bind "/proc/self/fd/7/$entrada" "/tmp/$entrada"; then
        echo "aislado.sh: no se pudo ver /tmp/$entrada en el /tmp propio" >&2
        exit 1
    fi
done
exec 7<&-
# Network namespaces a test makes (tests/entorno/red_avahi.sh) are files here: seen only by this run.
if [ "$(id -u)" -eq 0 ] && mkdir -p /run/netns && ! mount -t tmpfs -o mode=0755 parlox-netns /run/netns; then
    echo "aislado.sh: no se pudo montar un /run/netns propio" >&2
    exit 1
fi

# Nothing to stop or remove at the end: this shell is the first process of the namespace, and when
# it ends the kernel ends the display, the buses and whatever the test left running, and the private
# /tmp and /run/netns go with the last of them.
dir=$(mktemp -d /tmp/parlox-aislado-XXXXXX)

# Nothing else uses this /tmp, and the server's abstract socket is in this network namespace alone:
# the first display number is free. The server takes no key: only processes of this run reach it,
# through its socket file (programs a test starts in other network namespaces use that file).
numero=20
Xvfb ":$numero" -screen 0 1280x1024x24 -nolisten tcp >"$dir/xvfb.log" 2>&1 &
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
if [ $lista -ne 1 ]; then
    echo "aislado.sh: Xvfb no arrancó en :$numero:" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
fi
export DISPLAY=":$numero"
unset XAUTHORITY

# A HOME of the run's own for the helpers (a test program sets another for itself).
export HOME="$dir/home"
mkdir "$HOME"
# The bridge's sockets go here rather than into the HOME a test inspects.
export XDG_RUNTIME_DIR="$dir/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
# Addresses where nothing listens: a mention must never reach the notification service of whoever
# runs the tests, nor an announcement the machine's avahi-daemon. A test that needs a bus starts it.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/sin-bus-de-sesion"
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/sin-bus-de-sistema"
unset DBUS_STARTER_ADDRESS DBUS_STARTER_BUS_TYPE
export AT_SPI_BUS_ADDRESS="unix:path=$dir/bus"
# Known before the daemon starts, so the registry it launches on demand finds the same bus.
if ! dbus-daemon --config-file=/usr/share/defaults/at-spi2/accessibility.conf --address="$AT_SPI_BUS_ADDRESS" \
        --fork; then
    echo "aislado.sh: no arrancó el bus de accesibilidad (dbus-daemon, at-spi2-core)" >&2
    exit 1
fi

# PARLOX_SIN_GESTOR=1 leaves the display bare (start-up is measured against it).
if [ -n "${PARLOX_SIN_GESTOR:-}" ]; then
    "$@"
else
    "$raiz/tools/con-gestor-ventanas.sh" "$@"
fi
