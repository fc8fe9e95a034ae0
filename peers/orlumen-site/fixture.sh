#!/usr/bin/env bash
# The ctest fixture of the site stand-in: start <tree> <state dir> | stop <state dir>.
# start serves the tree on a free loopback port and writes <state>/url.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=../../scripts/lib/procs.sh
. "$here/../../scripts/lib/procs.sh"
case "${1:-}" in
  start) folder=${3:-} ;;
  stop) folder=${2:-} ;;
  *) folder="" ;;
esac
[[ -n $folder ]] || { echo "usage: fixture.sh start <tree> <state dir> | stop <state dir>" >&2; exit 2; }
mkdir -p "$folder"
state="$(cd "$folder" && pwd)"
# The server is told its folder (--ready-file): a pid file copied from another
# folder names that folder's server, which is not this one's to stop.
if old=$(pidfile_pid "$state/pid" "$state"); then stop_proc "$old"; fi
case "$1" in
  start)
    tree=$2
    rm -f "$state/url"
    VRN_PEER_SCENARIO="$state/scenario.txt" setsid node "$here/server.mjs" "$tree" 0 --ready-file "$state/url" \
      </dev/null >"$state/server.log" 2>&1 &
    pid=$!
    echo "$pid" >"$state/pid"
    # Up once it names its address; an end before that is a failure.
    for _ in $(seq 1200); do
      [[ -s $state/url ]] && exit 0
      if ! proc_alive "$pid"; then
        tail -n 5 "$state/server.log" >&2
        echo "orlumen site stand-in ended before serving" >&2; exit 1
      fi
      sleep 0.05
    done
    echo "orlumen site stand-in did not start" >&2; exit 1 ;;
  stop)
    rm -f "$state/pid" ;;
esac
