#!/usr/bin/env bash
# Installs the build into a DESTDIR and checks what lands there.
set -u
build="$1"
destino=$(mktemp -d)
trap 'rm -rf "$destino"' EXIT
fallos=0
falla() { echo "FALLO: $*"; fallos=$((fallos + 1)); }

DESTDIR="$destino" cmake --install "$build" --prefix /usr >/dev/null || falla "cmake --install"
[ -x "$destino/usr/bin/parlox" ] || falla "falta usr/bin/parlox"
entrada="$destino/usr/share/applications/parlox.desktop"
[ -f "$entrada" ] || falla "falta la entrada de escritorio"
desktop-file-validate "$entrada" || falla "desktop-file-validate rechaza la entrada"
grep -qx 'Name=Parlox' "$entrada" || falla "Name no es Parlox"
grep -qx 'Categories=Network;Chat;InstantMessaging;' "$entrada" || falla "categorias"
grep -qx 'Icon=parlox' "$entrada" || falla "icono"
icono="$destino/usr/share/icons/hicolor/scalable/apps/parlox.svg"
[ -f "$icono" ] || falla "falta el icono"
rsvg-convert -w 48 -h 48 "$icono" -o "$destino/icono.png" || falla "el icono no se puede dibujar"
# Nothing lands outside the prefix.
fuera=$(find "$destino" -mindepth 1 -maxdepth 1 ! -name usr ! -name icono.png) || falla "find no pudo leer $destino"
[ -z "$fuera" ] || falla "ficheros fuera del prefijo: $fuera"

[ "$fallos" -eq 0 ] && echo "instalacion correcta"
exit "$fallos"
