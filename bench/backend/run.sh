#!/usr/bin/env bash
# Benchmark of the local backend: an authenticated REST select through the
# gateway against the same work on PostgreSQL, at 1 and 8 clients; the same
# select and a stream of sign-ins, idle and under each attack (slow heads and
# slow regular expressions, many free accounts of one address, floods of wrong
# passwords from one address, free accounts of 2 and 4 addresses, bodies announced
# and never sent, slow bodies, endless chunked bodies, slow heads reopened from 4
# addresses, slow bodies from 16 addresses, chunks padded with extensions,
# password changes from 30 addresses, long bodies from 8 addresses with a ninth
# uploading, wrong passwords for the measured client's accounts from other
# addresses; right passwords from 6 addresses, and from one; sign-ins waiting
# for the hash from 200 addresses; long bodies from 130 addresses beside two
# uploads of the measured clients; connections opened, asked on and hung up 50 ms later
# from 16 and from 30 addresses, beside reads and sign-ins on new connections; answers
# nobody reads, 8 MiB objects asked for on 80 connections from each of 8 addresses, their
# write side open and half-closed, beside the same), recovery times for addresses with and
# without an account, and
# what a flood of recovery requests for one account sends; the gateway's peak
# memory under a flood of sign-ups and large bodies, and under 48 senders of
# whole 4 MiB bodies.
#   bench/backend/run.sh [build dir] [seconds per run] [--only ratio|hostile|churn|unread|memory]
#   (churn: the idle gateway and the churning connections alone; unread: the idle gateway and
#   the answers nobody reads alone)
#   (build dir ideally configured with -DVRN_BENCH=ON)
# Starts its own backend (state in a temporary folder) and stops it afterwards.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
seconds=${2:-5}
shift $(( $# > 2 ? 2 : $# )) || true
gateway=$build/backend/vrn-gateway
[ -x "$gateway" ] || { echo "build vrn-gateway first (cmake --build $build --target vrn-gateway)" >&2; exit 1; }
bench=$build/bench/backend/backend_bench
if ! cmake --build "$build" --target backend_bench -j3 >/dev/null 2>&1; then
  # Build folder without -DVRN_BENCH=ON: compile the one file directly.
  bench=$build/bench-backend/backend_bench
  mkdir -p "$(dirname "$bench")"
  # shellcheck disable=SC2046
  g++ -std=c++20 -O2 -o "$bench" "$here/rest_vs_pg.cpp" $(pkg-config --cflags --libs libcurl libpq) -pthread
fi
state=$(mktemp -d /tmp/vrn-bench-backend.XXXXXX)
trap 'VRN_GATEWAY_BIN=$gateway "$root/backend/ctl" stop "$state" >/dev/null 2>&1 || true; rm -rf "$state"' EXIT
# The measured client signs in again and again from one address: its bucket of sign-ins is
# lifted here, and the rows that need it as it comes run on a gateway of their own.
VRN_GATEWAY_BIN=$gateway VRN_BACKEND_SIGNINS_PER_ADDRESS=1000000000 \
  "$root/backend/ctl" start "$state" "${VRN_BENCH_PORT:-54398}" 2>/dev/null
set -a
# shellcheck disable=SC1091
. "$state/env"
set +a
"$bench" "$state/env" "$seconds" 1 8 "$@"
