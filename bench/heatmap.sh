#!/usr/bin/env bash
# A picture of a trading day: bench-recording --day writes HOURS hours of the
# busy benchmark load on the recording's clock (2,000 depth records/s and 50
# trades/s, 46.8 M records for 6.5 h), then `tapewell-cli --replay DAY
# --heatmap OUT.png` draws it, ROUNDS times (a new picture each time).
# Prints the best round's wall time, its CPU and peak RSS, and checks that
# the rounds gave the same bytes. Needs a release build in build/.
#
#   bench/heatmap.sh [--json] [HOURS [ROUNDS]]   (default 6.5 and 3)
#
# Whole-process figures from /usr/bin/time (start-up and the whole replay
# included). DG_BENCH_DAY=FILE draws FILE instead of writing a day.
set -euo pipefail
cd "$(dirname "$0")/.."
json=0
args=()
for arg in "$@"; do
  case "$arg" in
    --json) json=1 ;;
    *) args+=("$arg") ;;
  esac
done
hours="${args[0]:-6.5}"
rounds="${args[1]:-3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

day="${DG_BENCH_DAY:-}"
if [ -z "$day" ]; then
  day="$work/day.dgrec"
  build/bin/bench-recording "$day" --day "$hours" >"$work/made.txt"
fi
records="$(sed -n 's/^\([0-9]*\) depth frames.*/\1/p' "$work/made.txt" 2>/dev/null || true)"
file_mib="$(du -m "$day" | cut -f1)"
best=""
for ((i = 1; i <= rounds; i++)); do
  NO_COLOR=1 /usr/bin/time -f "%e %U %S %M" -o "$work/time.$i" \
    build/bin/tapewell-cli --replay "$day" --heatmap "$work/day.$i.png" >"$work/out.$i" 2>"$work/err.$i" ||
    { echo "heatmap: tapewell-cli failed" >&2; cat "$work/err.$i" >&2; exit 1; }
  [ -s "$work/out.$i" ] && { echo "heatmap: tapewell-cli printed on standard output" >&2; exit 1; }
  if [ "$i" -gt 1 ] && ! cmp -s "$work/day.1.png" "$work/day.$i.png"; then
    echo "heatmap: round $i gave other bytes than round 1" >&2
    exit 1
  fi
  read -r wall _ _ _ <"$work/time.$i"
  if [ -z "$best" ] || awk -v a="$wall" -v b="$(cut -d' ' -f1 "$work/time.$best")" 'BEGIN { exit !(a < b) }'; then
    best="$i"
  fi
done
read -r wall user sys rss_kb <"$work/time.$best"
walls="$(for ((i = 1; i <= rounds; i++)); do cut -d' ' -f1 "$work/time.$i"; done | paste -sd, -)"
png_kib="$(( $(stat -c %s "$work/day.1.png") / 1024 ))"
awk -v wall="$wall" -v user="$user" -v sys="$sys" -v rss="$rss_kb" -v hours="$hours" \
  -v records="${records:-0}" -v mib="$file_mib" -v walls="$walls" -v png="$png_kib" -v json="$json" 'BEGIN {
  if (json) {
    printf "{\"hours\":%s,\"records\":%d,\"file_mib\":%d,\"wall_s\":%.2f,\"cpu_s\":%.2f,", hours, records, mib, wall, user + sys
    printf "\"peak_rss_mib\":%.1f,\"png_kib\":%d,\"all_wall_s\":[%s]}\n", rss / 1024, png, walls
    exit
  }
  if (records > 0) printf "heatmap: the day                  %s h, %d depth records, file %d MiB\n", hours, records, mib
  else printf "heatmap: the recording            file %d MiB\n", mib
  printf "heatmap: wall time (best)         %.2f s (all rounds: %s)\n", wall, walls
  printf "heatmap: CPU                      %.2f s (user %.2f s, sys %.2f s)\n", user + sys, user, sys
  printf "heatmap: peak RSS                 %.1f MiB\n", rss / 1024
  printf "heatmap: picture                  %d KiB, the same bytes every round\n", png
}'
