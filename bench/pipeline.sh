#!/usr/bin/env bash
# The native pipeline end to end: the simulator's firehose -> TWS client ->
# depth queue -> book -> publishing loop -> tapewell-cli's JSON lines.
# Prints records taken in per second, CPU seconds per million records and
# peak RSS. Needs a release build in build/ (scripts/build build).
#
#   bench/pipeline.sh [--peer] [--record] [--json] [RECORDS]   (default 2,000,000)
#
# --peer   the same firehose consumed by the npm client @stoqey/ib
#          (bench/peer/firehose.mjs; run `npm ci` in bench/peer first), which
#          only counts depth callbacks
# --record tapewell-cli also records the session (--record) to a file in a
#          temporary directory; the report adds the file's size
# --json   one JSON line of figures instead of the text report
#
# Both clients are measured the same way: wall and CPU time of the whole
# client process (start-up and connect included), the simulator closing the
# connection after RECORDS depth records.
#
# DG_PIPELINE_CLI=PATH measures another tapewell-cli binary (e.g. a copy of
# an earlier build, for before/after figures taken in one run).
set -euo pipefail
cd "$(dirname "$0")/.."
client=cli
json=0
record=()
records=2000000
work="$(mktemp -d)"
# No run reads or writes the user's settings file: a settings folder of its own.
export XDG_CONFIG_HOME="$work/config"
work_record="$work/session.dgrec"
sim_pid=""
trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; rm -rf "$work"' EXIT
for arg in "$@"; do
  case "$arg" in
    --peer) client=peer ;;
    --json) json=1 ;;
    --record) record=(--record "$work_record") ;;
    *[!0-9]* | "") echo "usage: bench/pipeline.sh [--peer] [--record] [--json] [RECORDS]" >&2; exit 2 ;;
    *) records="$arg" ;;
  esac
done

build/bin/tws-sim --port 0 --no-limits --scenario "firehose=$records,stream-end=$records" \
  >"$work/sim.log" 2>&1 &
sim_pid=$!
port=""
for _ in $(seq 1 100); do
  port="$(sed -n 's/^tws-sim listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/sim.log" | head -1)"
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "pipeline: the simulator did not start" >&2; cat "$work/sim.log" >&2; exit 1; }

if [ "$client" = cli ]; then
  # The CLI would reconnect once the simulator ends the stream: it is stopped
  # as soon as it reports the connection lost (checked every 10 ms).
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" \
    "${DG_PIPELINE_CLI:-build/bin/tapewell-cli}" AAPL --host 127.0.0.1 --port "$port" "${record[@]}" >"$work/events.jsonl" 2>"$work/client.log" &
  cli_pid=$!
  until grep -q "Connection to TWS for AAPL lost" "$work/client.log" 2>/dev/null; do
    kill -0 "$cli_pid" 2>/dev/null || break
    sleep 0.01
  done
  pkill -TERM -P "$cli_pid" 2>/dev/null || true  # the CLI under /usr/bin/time
  wait "$cli_pid" ||
    { echo "pipeline: tapewell-cli failed" >&2; cat "$work/client.log" >&2; exit 1; }
  # Records applied as of the last publish: a lower bound only. The loop
  # publishes every 100 ms and not again once the stream has ended, so a run
  # of a few tenths of a second misses up to a third of the records there.
  at_publish="$(grep '"event":"depth-update"' "$work/events.jsonl" | tail -1 |
    sed 's/.*"update_count":\([0-9]*\).*/\1/')"
  publishes="$(grep -c '"event":"depth-update"' "$work/events.jsonl" || true)"
  # The figures are per record the client took in: the simulator closes the
  # connection right after the last of the RECORDS records, and a stream
  # that ended by that close ("closed by TWS": every byte read to the end)
  # had all of them read, decoded and queued for the book (those still
  # queued when the session stops, at most the queue's capacity, are not
  # applied). The peer's figure counts all of them the same way.
  grep -q "ended: closed by TWS" "$work/client.log" ||
    { echo "pipeline: the stream did not end with the simulator's close" >&2; cat "$work/client.log" >&2; exit 1; }
  [ -n "$at_publish" ] && [ "$at_publish" -gt 0 ] && [ "$at_publish" -le "$records" ] ||
    { echo "pipeline: no records applied (or more than sent: ${at_publish:-none})" >&2; exit 1; }
  applied="$records"
else
  [ -d bench/peer/node_modules ] || { echo "pipeline: run npm ci in bench/peer first" >&2; exit 1; }
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" \
    node bench/peer/firehose.mjs --port "$port" --symbol AAPL >"$work/peer.json" 2>"$work/client.log" ||
    { echo "pipeline: the peer client failed" >&2; cat "$work/client.log" >&2; exit 1; }
  applied="$(sed -n 's/.*"records":\([0-9]*\).*/\1/p' "$work/peer.json")"
  publishes=0
  at_publish=0
fi
recording_bytes=0
[ -f "$work_record" ] && recording_bytes="$(stat -c %s "$work_record")"
[ -n "$applied" ] && [ "$applied" -gt 0 ] || { echo "pipeline: no records counted" >&2; exit 1; }
read -r wall user sys rss_kb <"$work/time"
awk -v client="$client" -v n="$applied" -v wall="$wall" -v user="$user" -v sys="$sys" -v rss="$rss_kb" \
  -v pubs="$publishes" -v json="$json" -v recbytes="$recording_bytes" -v atpub="$at_publish" 'BEGIN {
  if (json) {
    printf "{\"client\":\"%s\",\"records\":%d,\"wall_s\":%.3f,\"records_per_s\":%.0f,", client, n, wall, n / wall
    printf "\"cpu_s_per_million\":%.4f,\"user_s\":%.2f,\"sys_s\":%.2f,\"peak_rss_mib\":%.1f,\"publishes\":%d,\"recording_bytes\":%d,\"applied_at_last_publish\":%d}\n",
      (user + sys) / (n / 1e6), user, sys, rss / 1024, pubs, recbytes, atpub
    exit
  }
  printf "pipeline (%s): records taken in       %d\n", client, n
  if (client == "cli") printf "pipeline (%s): applied at last publish %d\n", client, atpub
  printf "pipeline (%s): wall time              %.2f s (connect included)\n", client, wall
  printf "pipeline (%s): records/s              %.0f\n", client, n / wall
  printf "pipeline (%s): CPU s per 1M records   %.3f (user %.2f s, sys %.2f s)\n", client, (user + sys) / (n / 1e6), user, sys
  printf "pipeline (%s): peak RSS               %.1f MiB\n", client, rss / 1024
  if (client == "cli") printf "pipeline (%s): depth-update events    %d\n", client, pubs
  if (recbytes > 0) printf "pipeline (%s): recording              %.2f MB (%.2f MB per 1M records)\n", client, recbytes / 1e6, recbytes / 1e6 / (n / 1e6)
}'
