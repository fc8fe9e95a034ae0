#!/usr/bin/env bash
# Stands in for the program when a test needs its exit status: runs it with
# the same environment and writes how it ended to $VRN_EXIT_FILE.
"$VRN_REAL_BINARY" "$@"
echo $? > "$VRN_EXIT_FILE"
