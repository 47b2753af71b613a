#!/usr/bin/env bash
# The modules of src/ form layers with no circle and no arrow upward (tools/modulos.py). The same
# check is first shown to see both faults, planted in a copy of the tree.
set -euo pipefail
fuentes="$1"
modulos="$fuentes/tools/modulos.py"
copia=$(mktemp -d)
trap 'rm -rf "$copia"' EXIT

fallar() { echo "FALLO: $*" >&2; exit 1; }

# A planted fault must be named, and make the check fail.
plantado() {
    local que="$1" esperado="$2"
    rm -rf "$copia/src"
    cp -r "$fuentes/src" "$copia/src"
    eval "$que"
    local salida
    if salida=$(python3 "$modulos" "$copia/src"); then
        fallar "no vio: $esperado"
    fi
    grep -qF "$esperado" <<<"$salida" || fallar "esperaba «$esperado» y dijo: $salida"
}
# An include from the bottom layer up to the interface.
plantado 'sed -i "1i #include \"conversacion.hpp\"" "$copia/src/base/util.cpp"' \
    "flecha hacia arriba: base/util -> interfaz/conversacion"
# Two modules of one layer that include each other.
plantado 'sed -i "1i #include \"sala.hpp\"" "$copia/src/sala/tramas.hpp"; sed -i "1i #include \"tramas.hpp\"" "$copia/src/sala/sala.cpp"' \
    "círculo: sala <-> tramas"

python3 "$modulos" --grafo "$fuentes/src"
