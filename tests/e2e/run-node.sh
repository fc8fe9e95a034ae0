#!/usr/bin/env bash
# Runs a node script that drives the window, on a virtual display when
# there is none.
set -euo pipefail
if [[ -z ${DISPLAY:-} ]]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" node "$@"
fi
exec node "$@"
