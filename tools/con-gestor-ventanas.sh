#!/usr/bin/env bash
# Runs a command on the current X display with openbox managing the windows, then stops openbox.
# Fails without running the command when openbox does not come up: iconifying needs it.
set -u
registro=$(mktemp /tmp/parlox-openbox-XXXXXX)
gestor=""
# True once openbox manages the display; false when it ended or did not within 5 s.
Arrancar_Gestor() {
    openbox >"$registro" 2>&1 &
    gestor=$!
    for _ in $(seq 1 100); do
        kill -0 "$gestor" 2>/dev/null || return 1
        timeout 5 xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
        sleep 0.05
    done
    kill "$gestor" 2>/dev/null
    wait "$gestor" 2>/dev/null
    return 1
}
# A second and third try: an openbox started alongside another may end at once.
listo=0
for _ in 1 2 3; do
    if Arrancar_Gestor; then
        listo=1
        break
    fi
    sleep 0.2
done
if [ $listo -ne 1 ]; then
    echo "con-gestor-ventanas.sh: openbox no arrancó en la pantalla ${DISPLAY:-(ninguna)}:" >&2
    cat "$registro" >&2
    rm -f "$registro"
    exit 1
fi
"$@"
resultado=$?
kill "$gestor" 2>/dev/null
wait "$gestor" 2>/dev/null
rm -f "$registro"
exit $resultado
