#!/usr/bin/env bash
# Builds the Debian package parlox_<version>_<arch>.deb in DIR (default: build-deb beside the
# sources) and prints its path: the program built with Debian's own compiler and hardening flags,
# then packed by CPack. Usage: bash tools/paquete.sh [DIR]
set -euo pipefail
fuente=$(cd "$(dirname "$0")/.." && pwd)
destino=${1:-$fuente/build-deb}
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# Build type None: only these flags, as Debian builds its packages. Given on the command line so a
# second run with other flags does not keep the cached ones.
cmake -S "$fuente" -B "$destino" -DCMAKE_BUILD_TYPE=None -DPARLOX_PRUEBAS=OFF \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$destino" -j"$(nproc)" >/dev/null
(cd "$destino" && cpack -G DEB >/dev/null)
ls "$destino"/parlox_*.deb
