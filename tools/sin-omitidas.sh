#!/usr/bin/env bash
# Runs a test command (ctest), showing its output, and fails when that output reports a skipped or a
# disabled test: either would let a run pass without the behaviour it names being checked. CTest
# itself fails a test program whose GoogleTest output counts disabled tests (tests/CMakeLists.txt).
set -uo pipefail
export PARLOX_OMITIDAS='\[  SKIPPED \]|\*\*\*Skipped|Not Run|[1-9][0-9]* skipped|YOU HAVE [0-9]+ DISABLED TESTS?'
"$@" 2>&1 | awk '
    { print; fflush() }
    $0 ~ ENVIRON["PARLOX_OMITIDAS"] { omitidas = omitidas $0 "\n" }
    END {
        if (omitidas != "") {
            printf "sin-omitidas.sh: hay pruebas omitidas o desactivadas:\n%s", omitidas > "/dev/stderr"
            exit 1
        }
    }'
estados=("${PIPESTATUS[@]}")
[ "${estados[1]}" -eq 0 ] || exit 1
exit "${estados[0]}"
