#!/usr/bin/env bash
# Builds Parlox and runs it (`bash dev.sh run`) or runs every test (`bash dev.sh test`), installing
# whatever the machine lacks first.
set -euo pipefail
cd "$(dirname "$0")"

PAQUETES=(build-essential cmake pkg-config libgtk2.0-dev googletest libgtest-dev libbenchmark-dev
          xvfb xauth openbox xdotool x11-utils imagemagick desktop-file-utils librsvg2-bin
          clang libclang-rt-14-dev iproute2 util-linux dbus-daemon at-spi2-core libgail-common
          libatk-adaptor python3 python3-pyatspi
          libavahi-client-dev libavahi-glib-dev avahi-daemon avahi-utils
          python3-dbus python3-gi tcpdump
          lintian appstream dpkg-dev file groff-base
          libgnutls28-dev gnutls-bin
          libsqlite3-dev)

instalar_dependencias() {
    local faltan=()
    for p in "${PAQUETES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || faltan+=("$p")
    done
    [ ${#faltan[@]} -eq 0 ] && return 0
    echo "Instalando: ${faltan[*]}"
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || { echo "Faltan paquetes y no hay sudo: ${faltan[*]}" >&2; exit 1; }
        sudo=sudo
    fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${faltan[@]}"
}

construir() {
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build -j"$(nproc)"
}

# The same program and tests with AddressSanitizer and UndefinedBehaviorSanitizer, in build-asan.
construir_saneado() {
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
        -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
    cmake --build build-asan -j"$(nproc)"
}

# Runs every test of build-asan, leak checking on, but the package's: it builds the program again
# with Debian's flags, and runs nothing built here. Each report goes to build-asan/informes, since
# the program under test sends its standard error to a file in a directory the test removes.
probar_saneado() {
    local informes="$PWD/build-asan/informes"
    rm -rf "$informes"
    mkdir -p "$informes"
    local resultado=0
    ASAN_OPTIONS="detect_leaks=1:log_path=$informes/asan" \
    UBSAN_OPTIONS="print_stacktrace=1:log_path=$informes/ubsan" \
    LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0" \
        tools/sin-omitidas.sh ctest --test-dir build-asan -j3 --output-on-failure -E '^paquete_test$' || resultado=1
    if [ -n "$(ls -A "$informes")" ]; then
        echo "Informes de los sanitizadores:"
        cat "$informes"/*
        resultado=1
    fi
    return $resultado
}

case "${1:-}" in
run)
    instalar_dependencias
    construir
    if [ -z "${DISPLAY:-}" ]; then
        echo "No hay pantalla (DISPLAY): se abre Parlox en una pantalla virtual."
        exec xvfb-run -a -s "-screen 0 1280x1024x24" ./build/parlox
    fi
    exec ./build/parlox
    ;;
test)
    instalar_dependencias
    SECONDS=0
    construir
    echo "== Construido en ${SECONDS} s =="
    # Each test program gets its own network namespace, virtual display and window manager
    # (tests/entorno/aislado.sh), so several run side by side; they mostly wait on the copies and
    # daemons they drive, so three at once keep two cores busy without squeezing their waits.
    tools/sin-omitidas.sh ctest --test-dir build -j3 --output-on-failure
    echo "== Pruebas hechas a los ${SECONDS} s =="
    echo "== Pruebas con AddressSanitizer y UndefinedBehaviorSanitizer (build-asan) =="
    construir_saneado
    echo "== Construido con los sanitizadores a los ${SECONDS} s =="
    probar_saneado
    echo "== Pruebas con los sanitizadores hechas a los ${SECONDS} s =="
    echo "== Fuzzing: las semillas y 25 s por objetivo (build-fuzz) =="
    fuzz/correr.sh 25
    echo "== Todo hecho a los ${SECONDS} s =="
    ;;
*)
    echo "uso: bash dev.sh run | test" >&2
    exit 2
    ;;
esac
