#!/usr/bin/env bash
# Stands in for the program when a test needs its exit status: runs it with
# the same environment and writes how it ended to $VRN_EXIT_FILE. The status
# goes to a sibling first and is renamed in, so a reader that sees the file
# never sees it empty.
"$VRN_REAL_BINARY" "$@"
echo $? > "$VRN_EXIT_FILE.part"
mv -f "$VRN_EXIT_FILE.part" "$VRN_EXIT_FILE"
