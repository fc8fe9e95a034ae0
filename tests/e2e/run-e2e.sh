#!/usr/bin/env bash
# Runs one page-test file under node's test runner, on a virtual display
# when there is none.
set -euo pipefail
# VRN_E2E_OWN_DISPLAY=1: a display of its own even when one is shared (tests
# that type into native dialogs must not have their keys land elsewhere).
if [[ -z ${DISPLAY:-} || ${VRN_E2E_OWN_DISPLAY:-} == 1 ]]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" node --test "$@"
fi
exec node --test "$@"
