#!/usr/bin/env bash
# What 20 alert rules cost a live session at the busy load: tapewell-cli on
# AAPL against the simulator at 2,000 depth records/s and 50 trades/s (the
# desktop benchmark's busy load), SECONDS per run, with no rule and with 20
# rules of every kind (--alert), alternating, ROUNDS times. CPU is the whole
# process's (user + system, /usr/bin/time) over the run, start-up included,
# in % of a core. Needs a release build in build/.
#
#   bench/alerts_overhead.sh [SECONDS] [ROUNDS]   (default 20 s, 3 rounds)
#
# Prints one JSON line: every run's CPU and the alerts the last run fired.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
rounds="${2:-3}"
work="$(mktemp -d)"
# No run reads or writes the user's settings file: a settings folder of its own.
export XDG_CONFIG_HOME="$work/config"
sim_pid=""
trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; rm -rf "$work"' EXIT

# Twenty rules, each kind, most of them quiet at this load as a trader's are.
rules=(
  '{"kind":"price","source":"last","above":500}' '{"kind":"price","source":"last","below":10}'
  '{"kind":"price","source":"bid","above":500}' '{"kind":"price","source":"ask","below":10}'
  '{"kind":"large_print","min_size":100000}' '{"kind":"large_print","min_size":200000,"side":"buy"}'
  '{"kind":"large_print","min_size":200000,"side":"sell"}' '{"kind":"large_print","min_size":3000}'
  '{"kind":"liquidity","side":"bid","min_size":50000,"on":"pull"}'
  '{"kind":"liquidity","side":"ask","min_size":50000,"on":"appear"}'
  '{"kind":"liquidity","side":"bid","price":187.2,"min_size":20000,"on":"appear"}'
  '{"kind":"liquidity","side":"ask","price":187.3,"min_size":20000,"on":"pull"}'
  '{"kind":"imbalance","above":50,"for_s":5}' '{"kind":"imbalance","below":0.02,"for_s":5}'
  '{"kind":"imbalance","above":100,"for_s":1}' '{"kind":"imbalance","below":0.01,"for_s":1}'
  '{"kind":"feed","for_s":30}' '{"kind":"feed","for_s":5}'
  '{"kind":"halt"}' '{"kind":"halt","note":"second"}'
)
alert_args=()
for r in "${rules[@]}"; do alert_args+=(--alert "$r"); done

# One run; prints "cpu_percent alerts_fired".
run() {
  build/bin/tws-sim --port 0 --seed 7 --depth-rate 2000 --trade-rate 50 >"$work/sim.log" 2>&1 &
  sim_pid=$!
  local port=""
  for _ in $(seq 1 100); do
    port="$(sed -n 's/^tws-sim listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/sim.log" | head -1)"
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "alerts_overhead: the simulator did not start" >&2; exit 1; }
  /usr/bin/time -f "%e %U %S" -o "$work/time" \
    timeout -s INT "$seconds" build/bin/tapewell-cli AAPL --host 127.0.0.1 --port "$port" "$@" \
    >"$work/events" 2>"$work/cli.log" || true
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=""
  grep -q "Connected to IBKR" "$work/cli.log" || { echo "alerts_overhead: tapewell-cli did not connect" >&2; cat "$work/cli.log" >&2; exit 1; }
  local fired
  fired="$(grep -c '^{"event":"alert"' "$work/events" || true)"
  tail -1 "$work/time" | awk -v f="$fired" '{ printf "%.3f %d\n", 100 * ($2 + $3) / $1, f }'
}

none=()
twenty=()
fired=0
for _ in $(seq 1 "$rounds"); do
  read -r cpu _ < <(run)
  none+=("$cpu")
  read -r cpu fired < <(run "${alert_args[@]}")
  twenty+=("$cpu")
done
join() { local IFS=,; echo "$*"; }
printf '{"seconds":%d,"rules":%d,"none_cpu_percent":[%s],"rules_cpu_percent":[%s],"alerts_fired":%d}\n' \
  "$seconds" "${#rules[@]}" "$(join "${none[@]}")" "$(join "${twenty[@]}")" "$fired"
