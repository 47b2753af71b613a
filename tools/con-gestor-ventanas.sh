#!/usr/bin/env bash
# Runs a command on the current X display with openbox managing the windows, then stops openbox.
set -u
openbox >/dev/null 2>&1 &
gestor=$!
for _ in $(seq 1 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.05
done
"$@"
resultado=$?
kill "$gestor" 2>/dev/null
wait "$gestor" 2>/dev/null
exit $resultado
