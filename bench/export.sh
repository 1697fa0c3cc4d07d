#!/usr/bin/env bash
# The tables of a trading day: bench-recording --day writes HOURS hours of
# the busy benchmark load on the recording's clock (2,000 depth records/s and
# 50 trades/s, 46.8 M records for 6.5 h), then `tapewell-cli --replay DAY
# --export DIR` writes its tables, plain and with --zstd, ROUNDS times each
# (a new folder each time, removed at once: the plain tables of a day take
# about 4 GB). Prints the best round's book rows per second (book.csv's rows
# over the whole process's wall time), its CPU and peak RSS, and the size of
# the tables. Needs a release build in build/.
#
#   bench/export.sh [--json] [HOURS [ROUNDS]]   (default 6.5 and 2)
#
# Whole-process figures from /usr/bin/time (start-up and the whole replay
# included). DG_BENCH_DAY=FILE exports FILE instead of writing a day.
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
rounds="${args[1]:-2}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

day="${DG_BENCH_DAY:-}"
if [ -z "$day" ]; then
  day="$work/day.dgrec"
  build/bin/bench-recording "$day" --day "$hours" >"$work/made.txt"
fi
file_mib="$(du -m "$day" | cut -f1)"

# One mode (plain or --zstd), ROUNDS rounds: prints "rows wall cpu rss_kb mib walls".
measure() {
  local best="" rows=0 mib=0 walls=()
  for ((i = 1; i <= rounds; i++)); do
    NO_COLOR=1 /usr/bin/time -f "%e %U %S %M" -o "$work/time.$i" \
      build/bin/tapewell-cli --replay "$day" --export "$work/tables" "$@" >"$work/out" 2>"$work/err" ||
      { echo "export: tapewell-cli failed" >&2; cat "$work/err" >&2; exit 1; }
    [ -s "$work/out" ] && { echo "export: tapewell-cli printed on standard output" >&2; exit 1; }
    rows="$(node -e 'const s = require(process.argv[1]); console.log(s.tables.book.rows)' "$work/tables/session.json")"
    mib="$(du -m -s "$work/tables" | cut -f1)"
    rm -rf "$work/tables"
    read -r wall _ _ _ <"$work/time.$i"
    walls+=("$wall")
    if [ -z "$best" ] || awk -v a="$wall" -v b="$(cut -d' ' -f1 "$work/time.$best")" 'BEGIN { exit !(a < b) }'; then
      best="$i"
    fi
  done
  read -r wall user sys rss_kb <"$work/time.$best"
  echo "$rows $wall $(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }') $rss_kb $mib $(IFS=,; echo "${walls[*]}")"
}

read -r rows wall cpu rss mib walls <<<"$(measure)"
read -r zrows zwall zcpu zrss zmib zwalls <<<"$(measure --zstd)"
awk -v hours="$hours" -v fmib="$file_mib" -v json="$json" \
  -v rows="$rows" -v wall="$wall" -v cpu="$cpu" -v rss="$rss" -v mib="$mib" -v walls="$walls" \
  -v zwall="$zwall" -v zcpu="$zcpu" -v zrss="$zrss" -v zmib="$zmib" -v zwalls="$zwalls" 'BEGIN {
  if (json) {
    printf "{\"hours\":%s,\"file_mib\":%d,\"book_rows\":%d,", hours, fmib, rows
    printf "\"plain\":{\"wall_s\":%.2f,\"cpu_s\":%.2f,\"peak_rss_mib\":%.1f,\"tables_mib\":%d,\"rows_per_s\":%.0f,\"all_wall_s\":[%s]},", wall, cpu, rss / 1024, mib, rows / wall, walls
    printf "\"zstd\":{\"wall_s\":%.2f,\"cpu_s\":%.2f,\"peak_rss_mib\":%.1f,\"tables_mib\":%d,\"rows_per_s\":%.0f,\"all_wall_s\":[%s]}}\n", zwall, zcpu, zrss / 1024, zmib, rows / zwall, zwalls
    exit
  }
  printf "export: the day                   %s h, recording %d MiB, %d book rows\n", hours, fmib, rows
  printf "export: plain CSV                 %.2f s best (%s), %.2f M book rows/s, CPU %.2f s, peak RSS %.1f MiB, tables %d MiB\n", wall, walls, rows / wall / 1e6, cpu, rss / 1024, mib
  printf "export: --zstd                    %.2f s best (%s), %.2f M book rows/s, CPU %.2f s, peak RSS %.1f MiB, tables %d MiB\n", zwall, zwalls, rows / zwall / 1e6, zcpu, zrss / 1024, zmib
}'
