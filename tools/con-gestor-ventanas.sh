#!/usr/bin/env bash
# Runs a command on the current X display with openbox managing the windows, then stops openbox.
# Fails without running the command when openbox does not come up: iconifying needs it.
set -u
openbox >/dev/null 2>&1 &
gestor=$!
listo=0
for _ in $(seq 1 100); do
    if ! kill -0 "$gestor" 2>/dev/null; then
        break
    fi
    if timeout 5 xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
        listo=1
        break
    fi
    sleep 0.05
done
if [ $listo -ne 1 ]; then
    echo "con-gestor-ventanas.sh: openbox no arrancó en la pantalla ${DISPLAY:-(ninguna)}" >&2
    kill "$gestor" 2>/dev/null
    wait "$gestor" 2>/dev/null
    exit 1
fi
"$@"
resultado=$?
kill "$gestor" 2>/dev/null
wait "$gestor" 2>/dev/null
exit $resultado
