#!/usr/bin/env bash
# Usage: record-exit.sh STATUS_FILE PROGRAM [ARGS...]
# Runs PROGRAM as a child and writes its exit status to STATUS_FILE when it
# ends, so a test can see how a program launched by WebKitWebDriver exited.
# A TERM or INT sent to this script is passed on to the program.
status_file="$1"
shift
"$@" &
child=$!
trap 'kill -TERM "$child" 2>/dev/null' TERM INT
while :; do
  wait "$child"
  status=$?
  # wait returns early (above 128) when a trapped signal arrives; the child
  # may still be running then.
  kill -0 "$child" 2>/dev/null || break
done
echo "$status" > "$status_file.tmp"
mv "$status_file.tmp" "$status_file"
