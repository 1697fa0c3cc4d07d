#!/usr/bin/env bash
# The native pipeline end to end: the simulator's firehose -> TWS client ->
# depth queue -> book -> publishing loop -> tapewell-cli's JSON lines.
# Prints records applied per second, CPU seconds per million records and
# peak RSS. Needs a release build in build/ (scripts/build build).
#   bench/pipeline.sh [RECORDS]   (default 2,000,000)
set -euo pipefail
cd "$(dirname "$0")/.."
records="${1:-2000000}"
work="$(mktemp -d)"
trap 'kill "$sim_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

build/bin/tws-sim --port 0 --no-limits --scenario "firehose=$records,stream-end=$records" \
  >"$work/sim.log" 2>&1 &
sim_pid=$!
port=""
for _ in $(seq 1 100); do
  port="$(sed -n 's/^tws-sim listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/sim.log" | head -1)"
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "pipeline: the simulator did not start"; cat "$work/sim.log"; exit 1; }

/usr/bin/time -f "%e %U %S %M" -o "$work/time" \
  build/bin/tapewell-cli AAPL --host 127.0.0.1 --port "$port" >"$work/events.jsonl" 2>"$work/cli.log"
read -r wall user sys rss_kb <"$work/time"
applied="$(grep '"event":"depth-update"' "$work/events.jsonl" | tail -1 |
  sed 's/.*"update_count":\([0-9]*\).*/\1/')"
publishes="$(grep -c '"event":"depth-update"' "$work/events.jsonl" || true)"
awk -v n="$applied" -v wall="$wall" -v user="$user" -v sys="$sys" -v rss="$rss_kb" -v pubs="$publishes" 'BEGIN {
  printf "pipeline: records applied        %d\n", n
  printf "pipeline: wall time              %.2f s (connect included)\n", wall
  printf "pipeline: records/s              %.0f\n", n / wall
  printf "pipeline: CPU s per 1M records   %.3f (user %.2f s, sys %.2f s)\n", (user + sys) / (n / 1e6), user, sys
  printf "pipeline: peak RSS               %.1f MiB\n", rss / 1024
  printf "pipeline: depth-update events    %d\n", pubs
}'
