#!/usr/bin/env bash
# Reliability checks for CI, in sequence, each with a time limit: sanitizers
# over the native tests and the JS suite, ThreadSanitizer over the Linux
# transport's two threads, the fuzzers, the worker and garbage collection
# stress runs, valgrind. Stops at the first failure.
#
# Installs nothing: needs cmake, clang with its sanitizer and libFuzzer
# runtimes, GoogleTest, valgrind and node with its headers (.ci/run provides them).
set -euo pipefail
cd "$(dirname "$0")/.."

export VANTRI_FUZZ_SECONDS="${VANTRI_FUZZ_SECONDS:-20}"

step() {
  local name=$1 limit=$2
  shift 2
  local started=$SECONDS
  echo "::: ${name} (limit ${limit}s)"
  if timeout --kill-after=10 "${limit}" "$@"; then
    echo "::: ${name} passed in $((SECONDS - started))s"
  else
    local status=$?
    [ "${status}" -eq 124 ] && echo "::: ${name} exceeded ${limit}s"
    echo "::: ${name} FAILED (exit status ${status}) after $((SECONDS - started))s"
    exit 1
  fi
}

step sanitize 300 node scripts/sanitize.js
step threads 300 node scripts/threads.js
step fuzz 360 node scripts/fuzz.js
step stress 300 node scripts/stress.js
step valgrind 300 node scripts/valgrind.js
echo "::: reliability checks passed in ${SECONDS}s"
