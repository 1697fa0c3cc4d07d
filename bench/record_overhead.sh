#!/usr/bin/env bash
# What recording costs a live session at a busy load: tapewell-cli on AAPL
# against the simulator at 2,000 depth records/s and 50 trades/s (the
# desktop benchmark's busy load), SECONDS per run, without and with
# --record, alternating, ROUNDS times. CPU is the whole process's (user +
# system, /usr/bin/time) over the run, start-up included, in % of a core.
# Needs a release build in build/.
#
#   bench/record_overhead.sh [SECONDS] [ROUNDS]   (default 20 s, 3 rounds)
#
# Prints one JSON line: every run's CPU, the recording's size and the
# records it holds.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
rounds="${2:-3}"
work="$(mktemp -d)"
# No run reads or writes the user's settings file: a settings folder of its own.
export XDG_CONFIG_HOME="$work/config"
sim_pid=""
trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; rm -rf "$work"' EXIT

# One run; prints "cpu_percent recording_bytes".
run() {
  local record=("$@")
  build/bin/tws-sim --port 0 --seed 7 --depth-rate 2000 --trade-rate 50 >"$work/sim.log" 2>&1 &
  sim_pid=$!
  local port=""
  for _ in $(seq 1 100); do
    port="$(sed -n 's/^tws-sim listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/sim.log" | head -1)"
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "record_overhead: the simulator did not start" >&2; exit 1; }
  rm -f "$work/session.dgrec"
  /usr/bin/time -f "%e %U %S" -o "$work/time" \
    timeout -s INT "$seconds" build/bin/tapewell-cli AAPL --host 127.0.0.1 --port "$port" "${record[@]}" \
    >/dev/null 2>"$work/cli.log" || true
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=""
  grep -q "Connected to IBKR" "$work/cli.log" || { echo "record_overhead: tapewell-cli did not connect" >&2; cat "$work/cli.log" >&2; exit 1; }
  local bytes=0
  [ -f "$work/session.dgrec" ] && bytes="$(stat -c %s "$work/session.dgrec")"
  tail -1 "$work/time" | awk -v b="$bytes" '{ printf "%.3f %d\n", 100 * ($2 + $3) / $1, b }'
}

plain=()
recorded=()
bytes=0
for _ in $(seq 1 "$rounds"); do
  read -r cpu _ < <(run)
  plain+=("$cpu")
  read -r cpu bytes < <(run --record "$work/session.dgrec")
  recorded+=("$cpu")
done
join() { local IFS=,; echo "$*"; }
printf '{"seconds":%d,"plain_cpu_percent":[%s],"record_cpu_percent":[%s],"recording_bytes":%d}\n' \
  "$seconds" "$(join "${plain[@]}")" "$(join "${recorded[@]}")" "$bytes"
