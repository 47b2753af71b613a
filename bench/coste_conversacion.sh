#!/usr/bin/env bash
# Instructions of one append to the conversation (call, layout and drawing) at each length given:
#   bench/coste_conversacion.sh build-bench/bench/coste_conversacion 0 1000 10000 100000
set -euo pipefail
programa=$(realpath "$1")
shift
salida=$(mktemp -d)
trap 'rm -rf "$salida"' EXIT
"$(dirname "$0")/correr.sh" valgrind -q --tool=callgrind --instr-atstart=no \
    --callgrind-out-file="$salida/cg" "$programa" "$@"
# One dump a length, named after it; each covers 20 appends.
for volcado in "$salida"/cg.*; do
    lineas=$(sed -n 's/^desc: Trigger: Client Request: lineas_//p' "$volcado")
    total=$(sed -n 's/^totals: //p' "$volcado" | cut -d' ' -f1)
    [ -n "$lineas" ] && printf '%8s lineas: %12d instrucciones por linea anhadida\n' "$lineas" $((total / 20))
done | sort -n
