#!/usr/bin/env bash
# Builds trov and runs every test: unit, end-to-end and a short run of each fuzz target.
#   TROV_BUILD_DIR   build directory (default build)
#   TROV_CMAKE_ARGS  extra CMake arguments (for example -DTROV_SANITIZE=ON)
#   TROV_NO_FUZZ=1   skip the fuzz runs
#   FUZZ_SECONDS     seconds per fuzz target (default 20)
#   TROV_JOBS        parallel jobs for building and testing (default: all cores)
set -euo pipefail
cd "$(dirname "$0")"
tools/deps.sh test

build_dir=${TROV_BUILD_DIR:-build}
case $build_dir in /*) ;; *) build_dir=$PWD/$build_dir ;; esac
jobs=${TROV_JOBS:-$(nproc)}
# shellcheck disable=SC2086
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${TROV_CMAKE_ARGS:-} >/dev/null
cmake --build "$build_dir" -j "$jobs"

echo "== source check"
# A failed source check still lets the tests run; it fails the run at the end.
source_check=0
tools/check-sources || source_check=1

echo "== manual page"
# groff reports warnings but still exits 0: any output on stderr fails the run.
man_warnings=$(groff -man -ww -z docs/trov.1 2>&1)
if [ -n "$man_warnings" ]; then
  echo "$man_warnings"
  exit 1
fi

echo "== unit tests"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs"

echo "== end-to-end tests"
TROV_BINARY="$build_dir/trov" /usr/bin/python3 -m pytest -q -n "$jobs" -p no:cacheprovider tests/e2e tests/tools

if [ "${TROV_NO_FUZZ:-0}" != 1 ]; then
  echo "== fuzz targets"
  tools/fuzz.sh "${FUZZ_SECONDS:-20}"
fi
if [ "$source_check" != 0 ]; then
  echo "== source check failed (see its report above)"
  exit 1
fi
echo "== all tests passed"
