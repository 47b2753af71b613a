#!/usr/bin/env bash
# Builds the Debian package with tools/paquete.sh into DIR, lints it, checks its contents, metadata
# and manual page, then unpacks it into a temporary root and starts the unpacked program on the
# display to its main window, in a network namespace of its own (it listens on port 64000).
# Usage: paquete_test.sh SOURCES DIR
set -u
fuente="$1"
dir="$2"
raiz=$(mktemp -d)
programa=""
trap '[ -n "$programa" ] && kill "$programa" 2>/dev/null; rm -rf "$raiz"' EXIT
fallos=0
falla() { echo "FALLO: $*"; fallos=$((fallos + 1)); }

deb=$(bash "$fuente/tools/paquete.sh" "$dir") || { echo "FALLO: tools/paquete.sh"; exit 1; }
[ -f "$deb" ] || { echo "FALLO: no hay paquete en '$deb'"; exit 1; }
echo "paquete: $deb"
case "$(basename "$deb")" in parlox_1.0.1_*.deb) ;; *) falla "nombre del paquete: $(basename "$deb")" ;; esac
[ "$(dpkg-deb -f "$deb" Version)" = 1.0.1 ] || falla "version $(dpkg-deb -f "$deb" Version)"
# Dependencies computed from the linked libraries name the toolkit, GLib (whose D-Bus client sends
# the notifications) and Avahi's client; libnotify is no longer linked.
dependencias=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $dependencias"
for d in libgtk2.0-0 libglib2.0-0 libavahi-client3 libc6; do
    [[ "$dependencias" == *"$d ("* ]] || falla "falta la dependencia $d"
done
[[ "$dependencias" != *libnotify* ]] || falla "depende de libnotify, que ya no se enlaza"

echo "== lintian =="
lintian --fail-on error -I -E --pedantic "$deb" 2>&1 | grep -v 'running with root privileges'
[ "${PIPESTATUS[0]}" -eq 0 ] || falla "lintian informa de errores"

dpkg-deb -x "$deb" "$raiz" || falla "dpkg-deb -x"
for f in usr/bin/parlox usr/share/applications/parlox.desktop usr/share/icons/hicolor/scalable/apps/parlox.svg \
         usr/share/metainfo/example.parlox.Parlox.metainfo.xml usr/share/man/man1/parlox.1.gz \
         usr/share/doc/parlox/copyright usr/share/doc/parlox/changelog.gz; do
    [ -f "$raiz/$f" ] || falla "falta $f"
done

echo "== appstreamcli =="
appstreamcli validate --no-net "$raiz/usr/share/metainfo/example.parlox.Parlox.metainfo.xml" ||
    falla "appstreamcli rechaza la metainformacion"

avisos_man=$(zcat "$raiz/usr/share/man/man1/parlox.1.gz" | groff -man -ww -z 2>&1)
[ -z "$avisos_man" ] || falla "groff avisa al formatear el manual: $avisos_man"
# Wide lines, no hyphenation and no overstriking, so each word comes out whole.
texto_man=$(zcat "$raiz/usr/share/man/man1/parlox.1.gz" | groff -man -Tutf8 -rLL=500n -rHY=0 -P-cbou 2>/dev/null)
for clave in NOMBRE CONTACTO TIMEOUT_IN TIMEOUT_OUT LLAVE "DESCUBRIR 0" stdout.txt stderr.txt 64000; do
    [[ "$texto_man" == *"$clave"* ]] || falla "el manual no menciona $clave"
done

if bibliotecas=$(ldd "$raiz/usr/bin/parlox"); then
    [[ "$bibliotecas" == *"not found"* ]] && falla "bibliotecas sin resolver: $bibliotecas"
else
    falla "ldd no pudo leer usr/bin/parlox"
fi

echo "== arranque del programa desempaquetado =="
if [ -z "${DISPLAY:-}" ]; then
    falla "sin pantalla (DISPLAY): esta prueba corre bajo Xvfb, como en bash dev.sh test"
else
    mkdir -p "$raiz/home" "$raiz/trabajo"
    # unshare execs the shell, which execs the program: the pid stays the program's.
    (cd "$raiz/trabajo" && HOME="$raiz/home" exec unshare -n sh -c 'ip link set lo up && exec "$0"' \
        "$raiz/usr/bin/parlox") &
    programa=$!
    ventana=""
    for _ in $(seq 1 100); do
        ventana=$(xdotool search --all --onlyvisible --pid "$programa" --name '^Parlox$' 2>/dev/null | head -n 1)
        [ -n "$ventana" ] && break
        kill -0 "$programa" 2>/dev/null || break
        sleep 0.1
    done
    if [ -z "$ventana" ]; then
        falla "la ventana principal del programa desempaquetado no aparece"
    else
        grep -q "Abriendo configuracion de \"$raiz/home/.parlox.conf\"" "$raiz/trabajo/stdout.txt" ||
            falla "stdout.txt: $(cat "$raiz/trabajo/stdout.txt")"
        grep -q "Fallo enlazando" "$raiz/trabajo/stdout.txt" && falla "no pudo escuchar en su espacio de red"
    fi
    kill "$programa" 2>/dev/null
    wait "$programa" 2>/dev/null
    programa=""
fi

[ "$fallos" -eq 0 ] && echo "paquete correcto"
exit "$fallos"
