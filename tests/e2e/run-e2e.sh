#!/usr/bin/env bash
# Runs one page-test file under node's test runner, on a virtual display
# when there is none.
set -euo pipefail
if [[ -z ${DISPLAY:-} ]]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" node --test --test-reporter=spec "$@"
fi
exec node --test --test-reporter=spec "$@"
