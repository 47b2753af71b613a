#!/usr/bin/env bash
# Test hosts on a private network: each host is a network namespace with its own system D-Bus and
# its own avahi-daemon, all hung by veth pairs on one bridge (in a namespace of its own). Nothing
# touches the machine's own network. Needs root, iproute2, dbus-daemon and avahi-daemon.
#
#   red_avahi.sh arriba DIR HOST...    build the network and start both daemons on every host
#                                      (HOST written as "-name": the host gets no avahi-daemon;
#                                      as "name/S": the host is on segment S, 1 to 200)
#   red_avahi.sh avahi DIR HOST        start avahi-daemon on a host (again)
#   red_avahi.sh sin_avahi DIR HOST    stop that host's avahi-daemon
#   red_avahi.sh abajo DIR             stop everything started and remove the namespaces
#
# Host number n (in the order given, from 1) gets 10.77.0.n/24 on its veth0, namespace
# "$(cat DIR/prefijo)HOST" (a random prefix) and its bus at unix:path=DIR/HOST/bus. Every process
# started is recorded in DIR/pids (one "pid host what" a line) and only those are stopped.
#
# Segments: with no host marked "/S" every host hangs on the one bridge br0 of namespace
# "$(cat DIR/prefijo)sw", which has no address, and no host has a route beyond its /24. Once any host
# is marked, "sw" is a router (ip_forward on): segment S is bridge br(S-1) there, holding
# 10.77.(S-1).254/24, host n on it gets 10.77.(S-1).n/24 and a default route via that .254 (unmarked
# hosts are on segment 1, 10.77.0.n as ever). TCP crosses the router; mDNS does not: every daemon
# keeps to its own veth0 and none reflects. DIR/HOST/segmento holds the host's segment.
set -euo pipefail

orden=${1:?orden}
DIR=${2:?directorio}

ahora() { date +%s%N; }

# Polls a command every 50 ms for up to $1 seconds.
esperar() {
    local fin=$(( $(ahora) + $1 * 1000000000 )); shift
    until "$@"; do
        [ "$(ahora)" -gt "$fin" ] && return 1
        sleep 0.05
    done
}

prefijo() { cat "$DIR/prefijo"; }
bus() { echo "unix:path=$DIR/$1/bus"; }

iniciar_avahi() {
    local h=$1 ns; ns=$(prefijo)$h
    : >"$DIR/$h/avahi.log"
    # `ip netns exec` gives a private mount namespace: a tmpfs /run there keeps the pid file and
    # socket apart, and an empty services directory keeps the machine's static services out.
    DBUS_SYSTEM_BUS_ADDRESS=$(bus "$h") ip netns exec "$ns" sh -c \
        'mount -t tmpfs -o mode=0755 parlox-run /run && mount --bind "$2" /etc/avahi/services &&
         exec avahi-daemon -f "$1" --no-drop-root --no-chroot --no-rlimits' \
        sh "$DIR/$h/avahi.conf" "$DIR/vacio" >>"$DIR/$h/avahi.log" 2>&1 </dev/null &
    echo "$! $h avahi" >>"$DIR/pids"
    esperar 15 grep -q 'Server startup complete' "$DIR/$h/avahi.log" ||
        { echo "avahi-daemon de $h no arranca:" >&2; cat "$DIR/$h/avahi.log" >&2; return 1; }
}

parar_avahi() {
    local h=$1 pid quien que
    while read -r pid quien que; do
        if [ "$quien" = "$h" ] && [ "$que" = avahi ] && kill -0 "$pid" 2>/dev/null; then
            kill -TERM "$pid"
            esperar 10 sh -c "! kill -0 $pid 2>/dev/null" || kill -KILL "$pid" 2>/dev/null || true
        fi
    done <"$DIR/pids"
}

arriba() {
    shift 2
    mkdir -p "$DIR/vacio"
    # A random prefix that no namespace has: neither a run beside this one nor the leftovers of one
    # that was killed (outside a test's private /run/netns) can take the same names.
    local P
    for _ in 1 2 3 4 5 6 7 8; do
        P="prx$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')-"
        ls /run/netns 2>/dev/null | grep -q "^$P" || break
    done
    echo "$P" >"$DIR/prefijo"
    : >"$DIR/pids"
    local sin_ipv6='echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6; echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6'
    ip netns add "${P}sw"
    echo "${P}sw" >"$DIR/namespaces"
    ip netns exec "${P}sw" sh -c "$sin_ipv6"
    # Without snooping the bridge floods multicast to every port, as a plain switch would.
    ip -n "${P}sw" link add br0 type bridge mcast_snooping 0
    ip -n "${P}sw" link set br0 up
    # A host marked with a segment makes "sw" a router between the segments.
    local router=0 h
    for h in "$@"; do
        case "$h" in */*) router=1 ;; esac
    done
    if [ $router -eq 1 ]; then
        ip netns exec "${P}sw" sh -c 'echo 1 >/proc/sys/net/ipv4/ip_forward'
        ip -n "${P}sw" addr add 10.77.0.254/24 dev br0
    fi
    local n=0 con_avahi=() s
    for h in "$@"; do
        n=$((n + 1))
        local avahi=1
        if [ "${h#-}" != "$h" ]; then h=${h#-}; avahi=0; fi
        s=1
        if [ "${h#*/}" != "$h" ]; then
            s=${h#*/}
            h=${h%%/*}
            case "$s" in '' | *[!0-9]*) echo "segmento no valido: $s" >&2; exit 2 ;; esac
            [ "$s" -ge 1 ] && [ "$s" -le 200 ] || { echo "segmento fuera de 1..200: $s" >&2; exit 2; }
        fi
        if [ $avahi -eq 1 ]; then con_avahi+=("$h"); fi
        local br=br$((s - 1)) red=10.77.$((s - 1))
        if ! ip -n "${P}sw" link show "$br" >/dev/null 2>&1; then
            ip -n "${P}sw" link add "$br" type bridge mcast_snooping 0
            ip -n "${P}sw" addr add "$red.254/24" dev "$br"
            ip -n "${P}sw" link set "$br" up
        fi
        local ns=$P$h
        mkdir -p "$DIR/$h"
        ip netns add "$ns"
        echo "$ns" >>"$DIR/namespaces"
        ip netns exec "$ns" sh -c "$sin_ipv6"
        ip -n "$ns" link add veth0 type veth peer name "p-$h" netns "${P}sw"
        ip -n "${P}sw" link set "p-$h" master "$br" up
        ip -n "$ns" link set lo up
        ip -n "$ns" addr add "$red.$n/24" dev veth0
        ip -n "$ns" link set veth0 up
        if [ $router -eq 1 ]; then ip -n "$ns" route add default via "$red.254"; fi
        echo "$red.$n" >"$DIR/$h/ip"
        echo "$s" >"$DIR/$h/segmento"
        cat >"$DIR/$h/dbus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$DIR/$h/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/> <allow receive_type="method_return"/>
    <allow receive_type="error"/> <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
  </policy>
  <include>/usr/share/dbus-1/system.d/avahi-dbus.conf</include>
</busconfig>
EOF
        cat >"$DIR/$h/avahi.conf" <<EOF
[server]
host-name=parlox-$h
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=veth0
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-aaaa-on-ipv4=no
[reflector]
enable-reflector=no
[rlimits]
EOF
        ip netns exec "$ns" dbus-daemon --config-file="$DIR/$h/dbus.conf" --nofork \
            >"$DIR/$h/dbus.log" 2>&1 </dev/null &
        echo "$! $h dbus" >>"$DIR/pids"
        esperar 10 test -S "$DIR/$h/bus" || { echo "dbus-daemon de $h no arranca" >&2; cat "$DIR/$h/dbus.log" >&2; exit 1; }
    done
    for h in "${con_avahi[@]}"; do
        iniciar_avahi "$h"
    done
}

abajo() {
    local pids=() pid quien que
    if [ -f "$DIR/pids" ]; then
        while read -r pid quien que; do pids+=("$pid"); done <"$DIR/pids"
    fi
    # Reverse order of start: the avahi-daemons leave their buses cleanly.
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill -TERM "${pids[i]}" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        esperar 5 sh -c "! kill -0 $pid 2>/dev/null" || kill -KILL "$pid" 2>/dev/null || true
    done
    if [ -f "$DIR/namespaces" ]; then
        while read -r ns; do ip netns del "$ns" 2>/dev/null || true; done <"$DIR/namespaces"
    fi
    rm -f "$DIR/pids" "$DIR/namespaces"
}

case "$orden" in
arriba) arriba "$@" ;;
avahi) iniciar_avahi "${3:?host}" ;;
sin_avahi) parar_avahi "${3:?host}" ;;
abajo) abajo ;;
*) echo "orden desconocida: $orden" >&2; exit 2 ;;
esac
