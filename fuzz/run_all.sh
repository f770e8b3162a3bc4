#!/usr/bin/env bash
# Runs every fuzz target at once, each as one plain libFuzzer process at the lowest priority, for
# SECONDS (default 600), then prints the executions and findings of each.
# Build first: cmake -S . -B build-fuzz -G Ninja -DZELVO_BUILD_FUZZ=ON -DZELVO_BUILD_TESTS=OFF \
#   -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ && cmake --build build-fuzz
# Usage: fuzz/run_all.sh [SECONDS] [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-600}"
build="${2:-$root/build-fuzz}"
python3 "$root/fuzz/make_corpus.py"
# target binary : seed folder written by make_corpus.py
targets=(kmz_waypoints_fuzz:inspect kmz_details_fuzz:details kmz_author_fuzz:author kmz_rewrite_fuzz:rewrite
         kmz_inspect_differential_fuzz:differential png_encoder_fuzz:png)
out="$build/fuzz-runs"
pids=()
for entry in "${targets[@]}"; do
  target="${entry%%:*}" seeds="${entry##*:}"
  mkdir -p "$out/$target/corpus" "$out/$target/findings"
  # -max_len 64 KiB: the seeds fit (longer ones would be cut, losing the archive's central directory).
  # -timeout is wall time; on a machine busy with builds a lowest-priority run can stall for seconds.
  nice -n 19 "$build/fuzz/$target" "$out/$target/corpus" "$root/fuzz/corpus/$seeds" -max_len=65536 -rss_limit_mb=2048 \
    -timeout=25 -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/$target/findings/" \
    > "$out/$target/log.txt" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for entry in "${targets[@]}"; do
  target="${entry%%:*}"
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$out/$target/log.txt" | grep -o '[0-9]*$' || echo "?")
  findings=$(find "$out/$target/findings" -type f | wc -l)
  printf '%-32s %12s executions  %s findings\n' "$target" "$runs" "$findings"
done
exit $status
