#!/usr/bin/env bash
# Builds the fuzz targets into build-fuzz (clang++, -DPARLOX_FUZZ=ON) and runs each one: first over
# the seeds in fuzz/semillas (a regression), then fuzzing for SEGUNDOS seconds (25 by default).
#   fuzz/correr.sh          # what `bash dev.sh test` runs
#   fuzz/correr.sh 3600     # a longer run: an hour a target
#   fuzz/correr.sh 1800 fuzz_entrante   # only the targets named
# The corpus grows in build-fuzz/corpus and carries over to the next run; a crash leaves its input
# in build-fuzz/hallazgos.
# It runs as the test programs run (tests/entorno/aislado.sh): namespaces of its own, a private /tmp
# and a bare virtual display (fuzz_entrante and fuzz_texto need one), so a run killed, even by
# SIGKILL, leaves no process, display or file in /tmp behind.
set -uo pipefail
cd "$(dirname "$0")/.."
if [ -z "${PARLOX_AISLADO:-}" ]; then
    PARLOX_SIN_GESTOR=1 exec tests/entorno/aislado.sh fuzz/correr.sh "$@"
fi
SEGUNDOS=${1:-25}
shift $(( $# > 0 ? 1 : 0 ))
OBJETIVOS=("$@")
[ ${#OBJETIVOS[@]} -gt 0 ] || OBJETIVOS=(fuzz_configuracion fuzz_entrante fuzz_texto fuzz_anuncio fuzz_tramas fuzz_manifiesto fuzz_oferta
    fuzz_transferencia)
DIR=build-fuzz

cmake -S . -B "$DIR" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPARLOX_FUZZ=ON -DPARLOX_PRUEBAS=OFF >/dev/null || exit 1
cmake --build "$DIR" -j"$(nproc)" --target "${OBJETIVOS[@]}" >/dev/null || exit 1

export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
mkdir -p "$DIR/hallazgos"
fallos=0
for objetivo in "${OBJETIVOS[@]}"; do
    corpus="$DIR/corpus/$objetivo"
    mkdir -p "$corpus"
    registro="$DIR/hallazgos/$objetivo.log"
    # The first directory takes the new inputs, so the seeds in the repository stay as they are.
    "$DIR/fuzz/$objetivo" -max_total_time="$SEGUNDOS" -max_len=8192 -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$DIR/hallazgos/$objetivo-" "$corpus" "fuzz/semillas/$objetivo" >"$registro" 2>&1
    codigo=$?
    ejecuciones=$(sed -n 's/^stat::number_of_executed_units: *//p' "$registro")
    echo "$objetivo: ${ejecuciones:-?} entradas en ${SEGUNDOS} s, corpus de $(ls "$corpus" | wc -l)"
    if [ $codigo -ne 0 ]; then
        fallos=1
        echo "$objetivo FALLA (codigo $codigo); registro en $registro:"
        grep -a -E 'fuzz_[a-z]+: |ERROR|SUMMARY|Test unit written' "$registro" | head -20
    fi
done
exit $fallos
