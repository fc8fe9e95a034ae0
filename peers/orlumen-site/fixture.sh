#!/usr/bin/env bash
# The ctest fixture of the site stand-in: start <tree> <state dir> | stop <state dir>.
# start serves the tree on a free loopback port and writes <state>/url.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
case "$1" in
  start)
    tree=$2 state=$3
    mkdir -p "$state"
    if [[ -f $state/pid ]] && kill -0 "$(cat "$state/pid")" 2>/dev/null; then kill "$(cat "$state/pid")" || true; fi
    rm -f "$state/url"
    VRN_PEER_SCENARIO="$state/scenario.txt" setsid node "$here/server.mjs" "$tree" 0 --ready-file "$state/url" \
      </dev/null >"$state/server.log" 2>&1 &
    pid=$!
    echo "$pid" >"$state/pid"
    # Up once it names its address; an end before that is a failure.
    for _ in $(seq 1200); do
      [[ -s $state/url ]] && exit 0
      if ! kill -0 "$pid" 2>/dev/null; then
        tail -n 5 "$state/server.log" >&2
        echo "orlumen site stand-in ended before serving" >&2; exit 1
      fi
      sleep 0.05
    done
    echo "orlumen site stand-in did not start" >&2; exit 1 ;;
  stop)
    state=$2
    [[ -f $state/pid ]] && kill "$(cat "$state/pid")" 2>/dev/null || true
    rm -f "$state/pid" ;;
esac
