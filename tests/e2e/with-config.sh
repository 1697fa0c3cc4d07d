#!/usr/bin/env bash
# Usage: with-config.sh CONFIG_HOME PROGRAM [ARGS...]
# Runs PROGRAM with XDG_CONFIG_HOME set to CONFIG_HOME, so that the program
# WebKitWebDriver starts reads and writes the settings file of that folder
# and never the user's.
export XDG_CONFIG_HOME="$1"
shift
exec "$@"
