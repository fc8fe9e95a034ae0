#!/usr/bin/env bash
# The effect kit's renderer runs against the renderer peer run by hand:
#   1. a render whose renderer prints 200,000 progress lines, through the
#      launcher's reader to the event sink, against the peer printing them to
#      the null device (time ratio);
#   2. a 10 s 1080p kn_render against the same render run by hand (ratio);
#   3. a 960-px preview against the same preview run by hand and against
#      ffmpeg extracting and scaling that frame;
#   4. dm_presets over 2,000 presets against cat of the same files;
#   5. the plug-in state of a machine with two After Effects and Resolve
#      against sha256sum of the same files.
# Usage: bench/fxkit/run.sh <build dir configured with -DVRN_BENCH=ON>
set -euo pipefail
BUILD=$(cd "${1:?build dir}" && pwd)
BENCH=$BUILD/bench/fxkit/fx_bench
cmake --build "$BUILD" --target fx_bench fx_packages -j4 >/dev/null
WORK=$(mktemp -d /tmp/vrn-fx-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
export VRN_DATA_DIR=$WORK/data VRN_KINETTO_PAYLOAD=$BUILD/peers/fx/kinetto VRN_PEER_SCENARIO=$WORK/scenario
RENDERER=$VRN_KINETTO_PAYLOAD/knrender
: >"$WORK/scenario"
PARAMS='{"format":"ovl-kinetto-preset","version":1,"intensity":1,"noise":0.2,"contrast":1.2}'
printf '%s' "$PARAMS" >"$WORK/params.json"

secs() { sed -n 's/.*seconds=\([0-9.]*\).*/\1/p'; }
now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
best() { awk -v a="$1" -v m="$2" 'BEGIN { printf "%.3f", a < m ? a : m }'; }
echo "cores: $(nproc)"

ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 10 -pix_fmt yuv420p -c:v libx264 -preset veryfast \
  "$WORK/clip.mp4"

echo "== 200,000 progress lines"
echo "render flood 200000" >"$WORK/scenario"
OURS=999; PEER=999
for round in 1 2 3; do
  OUT=$("$BENCH" flood "$WORK/clip.mp4" "$WORK/o.mp4")
  echo "  round $round: $OUT"
  OURS=$(best "$(echo "$OUT" | secs)" "$OURS")
  t0=$(now); "$RENDERER" render "$WORK/clip.mp4" --params "$WORK/params.json" --out "$WORK/o.mp4" --format mp4 >/dev/null; t1=$(now)
  PEER=$(best "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$PEER")
done
echo "fx_render to the sink: best seconds=$OURS"
echo "peer to /dev/null:     best seconds=$PEER"
echo "ratio: $(ratio "$OURS" "$PEER")"

echo "== 10 s 1080p kn_render"
: >"$WORK/scenario"
OURS=999; PEER=999
for round in 1 2; do
  OUT=$("$BENCH" render "$WORK/clip.mp4" "$WORK/o.mp4")
  echo "  round $round: $OUT"
  OURS=$(best "$(echo "$OUT" | secs)" "$OURS")
  t0=$(now); "$RENDERER" render "$WORK/clip.mp4" --params "$WORK/params.json" --out "$WORK/p.mp4" --format mp4 >/dev/null; t1=$(now)
  PEER=$(best "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$PEER")
done
echo "kn_render:     best seconds=$OURS"
echo "peer by hand:  best seconds=$PEER"
echo "ratio: $(ratio "$OURS" "$PEER")"

echo "== 960-px preview of frame 125"
OURS=999; REF=999; PEER=999
for round in 1 2 3; do
  OUT=$("$BENCH" preview "$WORK/clip.mp4" 125)
  OURS=$(best "$(echo "$OUT" | secs)" "$OURS")
  t0=$(now)
  "$RENDERER" preview "$WORK/clip.mp4" --params "$WORK/params.json" --frame 125 --out "$WORK/p.png" --maxw 960 >/dev/null
  t1=$(now)
  PEER=$(best "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$PEER")
  t0=$(now)
  ffmpeg -v error -y -i "$WORK/clip.mp4" -vf "select='eq(n,125)',scale='min(iw,960)':-1" -frames:v 1 "$WORK/ref.png"
  t1=$(now)
  REF=$(best "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$REF")
done
echo "kn_preview:            best seconds=$OURS"
echo "peer preview by hand:  best seconds=$PEER"
echo "ffmpeg frame to PNG:   best seconds=$REF"
echo "ratio to the peer by hand: $(ratio "$OURS" "$PEER")"
echo "ratio to ffmpeg alone:     $(ratio "$OURS" "$REF")"

echo "== dm_presets over 2,000 presets"
mkdir -p "$VRN_DATA_DIR/Vorideze/presets"
for i in $(seq 1 2000); do
  printf '{"format":"ovl-datamosh-preset","version":1,"preset":"Clássico","name":"Preset %d","amount":0.%d,"blockSize":%d,"persistence":0.7,"feedback":0.2,"frameHold":3,"hAmount":0.1,"vAmount":-0.2,"xFreq":2,"yFreq":3,"phase":1.2,"speed":0.5,"syncXY":false,"spiralCx":0.5,"spiralCy":0.5,"spiralRadius":0.4,"spiralStrength":1,"spiralPull":0.3,"randomness":0.1,"seed":%d,"refresh":24,"intensity":1,"mix":0,"quality":90}' \
    "$i" "$((i % 10))" "$((i % 32 + 2))" "$i" >"$VRN_DATA_DIR/Vorideze/presets/Preset $i.json"
done
"$BENCH" presets datamosh 3 >/dev/null  # warm the page cache for both
OUT=$("$BENCH" presets datamosh 20)
OURS=$(echo "$OUT" | secs)
t0=$(now); for r in $(seq 1 20); do cat "$VRN_DATA_DIR/Vorideze/presets/"*.json >/dev/null; done; t1=$(now)
CAT=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", (b - a) / 20 }')
echo "dm_presets: $OUT"
echo "cat:        seconds=$CAT"
echo "ratio: $(ratio "$OURS" "$CAT")"

echo "== kn_state on two After Effects and Resolve"
export ProgramW6432=$WORK/pf
PKG=$VRN_DATA_DIR/downloads/kinetto/1.0.0
mkdir -p "$PKG"
head -c $((8 * 1024 * 1024)) /dev/urandom >"$PKG/Kinetto.aex"
head -c $((8 * 1024 * 1024)) /dev/urandom >"$PKG/Kinetto.ofx"
echo 1.0.0 >"$PKG/VERSION"
FILES=()
for ae in 2024 2025; do
  d="$ProgramW6432/Adobe/Adobe After Effects $ae/Support Files"
  mkdir -p "$d/Plug-ins/Ombrevale"; : >"$d/AfterFX.exe"
  cp "$PKG/Kinetto.aex" "$d/Plug-ins/Ombrevale/Kinetto.aex"
  FILES+=("$d/Plug-ins/Ombrevale/Kinetto.aex" "$PKG/Kinetto.aex")
done
mkdir -p "$ProgramW6432/Blackmagic Design/DaVinci Resolve" "$ProgramW6432/Common Files/OFX/Plugins/Kinetto.ofx.bundle/Contents/Win64"
: >"$ProgramW6432/Blackmagic Design/DaVinci Resolve/Resolve.exe"
cp "$PKG/Kinetto.ofx" "$ProgramW6432/Common Files/OFX/Plugins/Kinetto.ofx.bundle/Contents/Win64/Kinetto.ofx"
FILES+=("$ProgramW6432/Common Files/OFX/Plugins/Kinetto.ofx.bundle/Contents/Win64/Kinetto.ofx" "$PKG/Kinetto.ofx")
"$BENCH" state kinetto 2 >/dev/null
OUT=$("$BENCH" state kinetto 10)
OURS=$(echo "$OUT" | secs)
t0=$(now); for r in $(seq 1 10); do sha256sum "${FILES[@]}" >/dev/null; done; t1=$(now)
SHA=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", (b - a) / 10 }')
echo "kn_state:  $OUT (6 fingerprints of 8 MiB, host discovery)"
echo "sha256sum: seconds=$SHA"
echo "ratio: $(ratio "$OURS" "$SHA")"
