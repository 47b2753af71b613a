#!/usr/bin/env bash
# Runs a test command (ctest), showing its output, and fails when that output reports a skipped
# test: a skip would let a run pass without the behaviour it names being checked.
set -uo pipefail
registro=$(mktemp /tmp/parlox-ctest-XXXXXX)
"$@" 2>&1 | tee "$registro"
resultado=${PIPESTATUS[0]}
if grep -E -q '\[  SKIPPED \]|\*\*\*Skipped|Not Run|[1-9][0-9]* skipped' "$registro"; then
    echo "sin-omitidas.sh: hay pruebas omitidas:" >&2
    grep -E '\[  SKIPPED \]|\*\*\*Skipped|Not Run|[1-9][0-9]* skipped' "$registro" >&2
    resultado=1
fi
rm -f "$registro"
exit $resultado
