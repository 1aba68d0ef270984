# shellcheck shell=bash
# Busy loops for a bench's second load, sourced by the bench scripts: one loop pinned to each core
# of the calling script's own set, so that every program measured meets a machine whose load
# equals its cores. busy_stop is safe to call when none run (a script's cleanup calls it).
busy_pids=()
busy_stop() {
  ((${#busy_pids[@]} == 0)) || { kill "${busy_pids[@]}" 2>/dev/null || true; wait "${busy_pids[@]}" 2>/dev/null || true; }
  busy_pids=()
}
busy_start() {
  local cpu
  for cpu in $(python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))'); do
    taskset -c "$cpu" sh -c 'while :; do :; done' &
    busy_pids+=($!)
  done
}
