#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and gives each a bounded run
# over its seed corpus. Usage: tools/fuzz.sh [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build_dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTROV_FUZZ=ON -DTROV_TESTS=OFF >/dev/null
cmake --build "$build_dir"

status=0
for target in "$build_dir"/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  seeds=tests/fuzz/corpus/${name#fuzz_}
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  echo "-- $name (${seconds}s)"
  if ! (cd "$work" && "$OLDPWD/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
          -print_final_stats=0 -close_fd_mask=3 "$work" >"$work.log" 2>&1); then
    echo "FUZZ FAILURE in $name:"; tail -60 "$work.log"; status=1
    # The crashing input is written into the run's directory: keep it.
    echo "inputs and log kept in $work and $work.log"
    continue
  fi
  rm -rf "$work" "$work.log"
done
exit $status
