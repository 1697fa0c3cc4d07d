#!/usr/bin/env bash
# Offline replay end to end: a synthetic recording of a busy book
# (bench-recording: RECORDS MARKET_DEPTH_L2 frames of 36 bytes on average,
# plus a trade every 200) read by `tapewell-cli --replay` with its events
# written to /dev/null. Prints depth records replayed per second, CPU seconds
# per million records and peak RSS. Needs a release build in build/
# (scripts/build build).
#
#   bench/replay.sh [--json] [RECORDS]   (default 2,000,000)
#
# Whole-process figures from /usr/bin/time (start-up included); the record
# count is the one tapewell-cli reports on standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
json=0
records=2000000
for arg in "$@"; do
  case "$arg" in
    --json) json=1 ;;
    *[!0-9]* | "") echo "usage: bench/replay.sh [--json] [RECORDS]" >&2; exit 2 ;;
    *) records="$arg" ;;
  esac
done
work="$(mktemp -d)"
# No run reads or writes the user's settings file: a settings folder of its own.
export XDG_CONFIG_HOME="$work/config"
trap 'rm -rf "$work"' EXIT

build/bin/bench-recording "$work/busy.dgr" "$records" >"$work/made.txt"
file_mib="$(du -m "$work/busy.dgr" | cut -f1)"
NO_COLOR=1 /usr/bin/time -f "%e %U %S %M" -o "$work/time" \
  build/bin/tapewell-cli --replay "$work/busy.dgr" >/dev/null 2>"$work/client.log" ||
  { echo "replay: tapewell-cli failed" >&2; cat "$work/client.log" >&2; exit 1; }
applied="$(sed -n 's/.*Replayed .*: [0-9]* segments, [0-9]* frames, \([0-9]*\) depth records.*/\1/p' "$work/client.log")"
publishes="$(sed -n 's/.* \([0-9]*\) depth-updates.*/\1/p' "$work/client.log")"
[ -n "$applied" ] && [ "$applied" -gt 0 ] || { echo "replay: no records counted" >&2; cat "$work/client.log" >&2; exit 1; }
read -r wall user sys rss_kb <"$work/time"
awk -v n="$applied" -v wall="$wall" -v user="$user" -v sys="$sys" -v rss="$rss_kb" \
  -v pubs="$publishes" -v json="$json" -v mib="$file_mib" 'BEGIN {
  if (wall <= 0) wall = 0.01  # /usr/bin/time has 10 ms steps
  if (json) {
    printf "{\"records\":%d,\"wall_s\":%.3f,\"records_per_s\":%.0f,\"cpu_s\":%.3f,", n, wall, n / wall, user + sys
    printf "\"cpu_s_per_million\":%.4f,\"peak_rss_mib\":%.1f,\"publishes\":%d,\"file_mib\":%d}\n",
      (user + sys) / (n / 1e6), rss / 1024, pubs, mib
    exit
  }
  printf "replay: depth records replayed   %d (file %d MiB)\n", n, mib
  printf "replay: wall time                %.2f s\n", wall
  printf "replay: records/s                %.0f\n", n / wall
  printf "replay: CPU                      %.2f s (user %.2f s, sys %.2f s), %.3f s per 1M records\n", user + sys, user, sys, (user + sys) / (n / 1e6)
  printf "replay: peak RSS                 %.1f MiB\n", rss / 1024
  printf "replay: depth-update events      %d\n", pubs
}'
