#!/usr/bin/env bash
# Large-data figures of the host integration against the usual tools:
#   1. a 512 MiB package downloaded on loopback from the local backend, against
#      curl fetching the same signed address (time ratio, peak memory);
#   2. the fingerprint of a 1 GiB folder against sha256sum over its files;
#   3. unpacking a large zip against bsdtar.
# Usage: bench/ops/run.sh <build dir configured with -DVRN_BENCH=ON>
set -euo pipefail
BUILD=$(cd "${1:?build dir}" && pwd)
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
BENCH=$BUILD/bench/ops/ops_bench
GATEWAY=$BUILD/backend/vrn-gateway
cmake --build "$BUILD" --target ops_bench vrn-gateway -j4 >/dev/null

WORK=$(mktemp -d /tmp/vrn-ops-bench.XXXXXX)
STATE=$WORK/backend
cleanup() { "$REPO/backend/ctl" stop "$STATE" >/dev/null 2>&1 || true; rm -rf "$WORK"; }
trap cleanup EXIT

secs() { sed -n 's/.*seconds=\([0-9.]*\).*/\1/p'; }
now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches 2>/dev/null || true; }

export VRN_DATA_DIR=$WORK/data APPDATA=$WORK/appdata
VRN_GATEWAY_BIN=$GATEWAY "$REPO/backend/ctl" start "$STATE" 54397 >/dev/null 2>&1
ENV=$STATE/env

echo "== package download, 512 MiB on loopback"
head -c $((512 * 1024 * 1024)) /dev/urandom >"$WORK/big.bin"
VRN_GATEWAY_BIN=$GATEWAY "$REPO/backend/ctl" publish "$STATE" opsbench 1.0 linux "$WORK/big.bin" >/dev/null
"$BENCH" signup "$ENV"
URL=$("$BENCH" url "$ENV" opsbench)
# Three rounds, alternating; the best of each side counts.
CURL_S=999; OURS_S=999
for round in 1 2 3; do
  t0=$(now); curl -sf -o "$WORK/curl.bin" "$URL"; t1=$(now)
  CURL_S=$(awk -v a="$t0" -v b="$t1" -v m="$CURL_S" 'BEGIN { d = b - a; printf "%.3f", d < m ? d : m }')
  rm -f "$WORK/curl.bin"; sync
  OUT=$("$BENCH" download "$ENV" opsbench)
  echo "  round $round: varnotto $OUT"
  OURS_S=$(echo "$OUT" | secs | awk -v m="$OURS_S" '{ printf "%.3f", $1 < m ? $1 : m }')
  sync
done
echo "varnotto: best seconds=$OURS_S (fetch + SHA-256 while writing + swap + check in place)"
echo "curl:     best seconds=$CURL_S (fetch to file only)"
echo "ratio varnotto/curl: $(ratio "$OURS_S" "$CURL_S")"
rm -rf "$WORK/data/downloads" "$WORK/big.bin"

echo "== fingerprint of a 1 GiB folder"
mkdir -p "$WORK/tree"
# 48 files of 16 MiB and 4096 files of 64 KiB in 64 folders (random bytes,
# made from one seed file to keep the set-up short).
head -c $((16 * 1024 * 1024)) /dev/urandom >"$WORK/seed"
for i in $(seq 1 48); do { printf '%08d' "$i"; cat "$WORK/seed"; } >"$WORK/tree/f$i.bin"; done
for d in $(seq 1 64); do
  mkdir -p "$WORK/tree/d$d"
  for i in $(seq 1 64); do
    { printf '%04d%04d' "$d" "$i"; dd if="$WORK/seed" bs=4096 skip=$(( (d * 64 + i) % 4000 )) count=16 status=none; } \
      >"$WORK/tree/d$d/s$i.bin"
  done
done
rm -f "$WORK/seed"
du -sh "$WORK/tree" | cut -f1 | sed 's/^/size: /'
"$BENCH" fingerprint "$WORK/tree" >/dev/null  # warm the page cache for both
OUT=$("$BENCH" fingerprint "$WORK/tree")
OURS_S=$(echo "$OUT" | secs)
t0=$(now); (cd "$WORK/tree" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum >/dev/null); t1=$(now)
SHA_S=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
echo "varnotto:  $OUT"
echo "sha256sum: seconds=$SHA_S"
echo "ratio varnotto/sha256sum: $(ratio "$OURS_S" "$SHA_S")"

echo "== unpacking a large zip"
(cd "$WORK/tree" && bsdtar --format zip -cf "$WORK/big.zip" .)
ls -l "$WORK/big.zip" | awk '{ printf "zip: %.0f MiB\n", $5 / 1048576 }'
TAR_S=999; OURS_S=999
for round in 1 2 3; do
  rm -rf "$WORK/x"; mkdir -p "$WORK/x"; sync
  t0=$(now); bsdtar -xf "$WORK/big.zip" -C "$WORK/x"; t1=$(now)
  TAR_S=$(awk -v a="$t0" -v b="$t1" -v m="$TAR_S" 'BEGIN { d = b - a; printf "%.3f", d < m ? d : m }')
  rm -rf "$WORK/x"; mkdir -p "$WORK/x"; sync
  OUT=$("$BENCH" unzip "$WORK/big.zip" "$WORK/x")
  echo "  round $round: varnotto $OUT"
  OURS_S=$(echo "$OUT" | secs | awk -v m="$OURS_S" '{ printf "%.3f", $1 < m ? $1 : m }')
done
echo "varnotto: best seconds=$OURS_S (check pass + extraction)"
echo "bsdtar:   best seconds=$TAR_S"
echo "ratio varnotto/bsdtar: $(ratio "$OURS_S" "$TAR_S")"
