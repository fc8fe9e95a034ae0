#!/usr/bin/env bash
# The effect kit's renderer runs against the renderer peer run by hand:
#   1. a render whose renderer prints 200,000 progress lines, through the
#      launcher's reader to the event sink, against the peer printing them to
#      the null device (time ratio);
#   2. renders side by side in one run, a 125-frame 720p camera look and a
#      10 s 1080p look that works on every frame: kn_render against the same
#      render by the peer run by hand (the launcher's share), and the peer's
#      render against the ffmpeg filter chain it ran, run alone (the peer's
#      own share: probing, the work folder, the rename);
#   3. a 960-px preview against the same preview run by hand and against
#      ffmpeg extracting and scaling that frame;
#   4. dm_presets over 2,000 presets against cat of the same files;
#   5. the plug-in state of a machine with two After Effects and Resolve
#      against sha256sum of the same files.
# Each figure is the median of rounds that alternate between the sides (the
# renders also give the best round). VRN_BENCH_ROUNDS sets the renders' rounds.
# Usage: bench/fxkit/run.sh <build dir configured with -DVRN_BENCH=ON>
set -euo pipefail
BUILD=$(cd "${1:?build dir}" && pwd)
BENCH=$BUILD/bench/fxkit/fx_bench
cmake --build "$BUILD" --target fx_bench fx_packages -j3 >/dev/null
WORK=$(mktemp -d /tmp/vrn-fx-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
export VRN_DATA_DIR=$WORK/data VRN_KINETTO_PAYLOAD=$BUILD/peers/fx/kinetto VRN_PEER_SCENARIO=$WORK/scenario
RENDERER=$VRN_KINETTO_PAYLOAD/knrender
: >"$WORK/scenario"
# A look that works on every frame: tone, lens, sensor noise, mixed at 90 %.
PARAMS='{"format":"ovl-kinetto-preset","version":1,"intensity":0.9,"toneOn":true,"contrast":1.2,"saturation":1.3,"lensOn":true,"vignette":0.5,"sensorOn":true,"noise":0.2}'
printf '%s' "$PARAMS" >"$WORK/params.json"

secs() { sed -n 's/.*seconds=\([0-9.]*\).*/\1/p'; }
now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# The median of the rounds: the machine may be shared, and one slow round
# should move the figure no more than one fast one.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.4f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { print b - a }'; }
best() { printf '%s\n' "$@" | sort -g | head -1; }
echo "cores: $(nproc)"

ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 10 -pix_fmt yuv420p -c:v libx264 -preset veryfast \
  "$WORK/clip.mp4"

echo "== 200,000 progress lines"
echo "render flood 200000" >"$WORK/scenario"
OURS=(); PEER=()
for round in 1 2 3 4 5; do
  OUT=$("$BENCH" flood "$WORK/clip.mp4" "$WORK/o.mp4")
  echo "  round $round: $OUT"
  OURS+=("$(echo "$OUT" | secs)")
  t0=$(now); "$RENDERER" render "$WORK/clip.mp4" --params "$WORK/params.json" --out "$WORK/o.mp4" --format mp4 >/dev/null
  PEER+=("$(since "$t0")")
done
OURS=$(median "${OURS[@]}"); PEER=$(median "${PEER[@]}")
echo "fx_render to the sink: median seconds=$OURS"
echo "peer to /dev/null:     median seconds=$PEER"
echo "ratio: $(ratio "$OURS" "$PEER")"

# Renders side by side: kn_render through the kit, the same render by the
# peer run by hand, and the ffmpeg filter chain the peer ran, run alone.
# Every round runs the three, the one that goes first taking turns (the
# effects keep the machine busy for seconds, and a shared machine's load
# moves meanwhile). Each side gives its best round and its median, in wall
# seconds and in processor seconds (user and system, children included: what
# the side costs a busy machine, which other load moves far less).
three_ways() {
  local clip=$1 params=$2 rounds=$3
  echo "render keep-work" >"$WORK/scenario"
  rm -f "$WORK/calls.jsonl"
  VRN_PEER_LOG=$WORK/calls.jsonl "$RENDERER" render "$clip" --params "$params" --out "$WORK/q.mp4" --format mp4 >/dev/null
  mapfile -d '' ARGS < <(jq -j '.ffmpeg_args // empty | .[] | (., "\u0000")' "$WORK/calls.jsonl")
  local kept; kept=$(jq -r 'select(.work) | .work' "$WORK/calls.jsonl" | tail -1)
  : >"$WORK/scenario"
  local -A wall=() cpu=()
  side() {
    local cmd
    case $1 in
      kit) cmd=("$BENCH" render "$clip" "$WORK/o.mp4" "$params") ;;
      peer) cmd=("$RENDERER" render "$clip" --params "$params" --out "$WORK/p.mp4" --format mp4) ;;
      alone) cmd=(ffmpeg -hide_banner -nostats -v error "${ARGS[@]}") ;;
    esac
    (cd "$WORK" && /usr/bin/time -f "%e %U %S" -o "$WORK/time" "${cmd[@]}" >/dev/null)
    read -r e u s <"$WORK/time"
    wall[$1]+="$e "
    cpu[$1]+="$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }') "
  }
  local order=(kit peer alone)
  for ((round = 0; round < rounds; round++)); do
    for ((k = 0; k < 3; k++)); do side "${order[(round + k) % 3]}"; done
    local w=(${wall[kit]}) p=(${wall[peer]}) a=(${wall[alone]})
    echo "  round $((round + 1)): kit ${w[-1]} s, peer ${p[-1]} s, ffmpeg alone ${a[-1]} s"
  done
  rm -rf "$kept"
  local side name
  for side in kit peer alone; do
    case $side in kit) name="kn_render:         " ;; peer) name="peer by hand:      " ;; alone) name="ffmpeg chain alone:" ;; esac
    echo "$name wall best=$(best ${wall[$side]}) median=$(median ${wall[$side]})," \
      "processor best=$(best ${cpu[$side]}) median=$(median ${cpu[$side]})"
  done
  echo "kn_render / peer:    wall best $(ratio "$(best ${wall[kit]})" "$(best ${wall[peer]})")," \
    "median $(ratio "$(median ${wall[kit]})" "$(median ${wall[peer]})");" \
    "processor median $(ratio "$(median ${cpu[kit]})" "$(median ${cpu[peer]})")"
  echo "peer / ffmpeg alone: wall best $(ratio "$(best ${wall[peer]})" "$(best ${wall[alone]})")," \
    "median $(ratio "$(median ${wall[peer]})" "$(median ${wall[alone]})");" \
    "processor median $(ratio "$(median ${cpu[peer]})" "$(median ${cpu[alone]})")"
}

echo "== 125-frame 720p camera look (Handycam) with sound: kn_render, the peer, its ffmpeg chain alone"
ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -frames:v 125 -pix_fmt yuv420p -c:v libx264 -preset veryfast -c:a aac -shortest "$WORK/clip720.mp4"
"$RENDERER" specs | jq -c '.looks[] | select(.name == "Handycam") | .defaults' >"$WORK/handycam.json"
three_ways "$WORK/clip720.mp4" "$WORK/handycam.json" "${VRN_BENCH_ROUNDS:-5}"

echo "== 10 s 1080p, a look that works on every frame: kn_render, the peer, its ffmpeg chain alone"
three_ways "$WORK/clip.mp4" "$WORK/params.json" "${VRN_BENCH_ROUNDS:-5}"

echo "== 960-px preview of frame 125"
OURS=(); REF=(); PEER=()
for round in 1 2 3 4 5; do
  OUT=$("$BENCH" preview "$WORK/clip.mp4" 125)
  OURS+=("$(echo "$OUT" | secs)")
  t0=$(now)
  "$RENDERER" preview "$WORK/clip.mp4" --params "$WORK/params.json" --frame 125 --out "$WORK/p.png" --maxw 960 >/dev/null
  PEER+=("$(since "$t0")")
  t0=$(now)
  ffmpeg -v error -y -i "$WORK/clip.mp4" -vf "select='eq(n,125)',scale='min(iw,960)':-1" -frames:v 1 "$WORK/ref.png"
  REF+=("$(since "$t0")")
done
OURS=$(median "${OURS[@]}"); PEER=$(median "${PEER[@]}"); REF=$(median "${REF[@]}")
echo "kn_preview:            median seconds=$OURS"
echo "peer preview by hand:  median seconds=$PEER"
echo "ffmpeg frame to PNG:   median seconds=$REF"
echo "ratio to the peer by hand: $(ratio "$OURS" "$PEER")"
echo "ratio to ffmpeg alone:     $(ratio "$OURS" "$REF")"

echo "== dm_presets over 2,000 presets"
mkdir -p "$VRN_DATA_DIR/Vorideze/presets"
for i in $(seq 1 2000); do
  printf '{"format":"ovl-datamosh-preset","version":1,"preset":"Clássico","name":"Preset %d","amount":0.%d,"blockSize":%d,"persistence":0.7,"feedback":0.2,"frameHold":3,"hAmount":0.1,"vAmount":-0.2,"xFreq":2,"yFreq":3,"phase":1.2,"speed":0.5,"syncXY":false,"spiralCx":0.5,"spiralCy":0.5,"spiralRadius":0.4,"spiralStrength":1,"spiralPull":0.3,"randomness":0.1,"seed":%d,"refresh":24,"intensity":1,"mix":0,"quality":90}' \
    "$i" "$((i % 10))" "$((i % 32 + 2))" "$i" >"$VRN_DATA_DIR/Vorideze/presets/Preset $i.json"
done
"$BENCH" presets datamosh 3 >/dev/null  # warm the page cache for both
# Five alternating rounds of four listings each.
OURS=(); CAT=()
for round in 1 2 3 4 5; do
  OUT=$("$BENCH" presets datamosh 4)
  OURS+=("$(echo "$OUT" | secs)")
  t0=$(now); for r in 1 2 3 4; do cat "$VRN_DATA_DIR/Vorideze/presets/"*.json >/dev/null; done
  CAT+=("$(awk -v s="$(since "$t0")" 'BEGIN { print s / 4 }')")
done
OURS=$(median "${OURS[@]}"); CAT=$(median "${CAT[@]}")
echo "dm_presets: median seconds=$OURS (${OUT##* } of answer text)"
echo "cat:        median seconds=$CAT"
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
OURS=(); SHA=()
for round in 1 2 3 4 5; do
  OUT=$("$BENCH" state kinetto 2)
  OURS+=("$(echo "$OUT" | secs)")
  t0=$(now); for r in 1 2; do sha256sum "${FILES[@]}" >/dev/null; done
  SHA+=("$(awk -v s="$(since "$t0")" 'BEGIN { print s / 2 }')")
done
OURS=$(median "${OURS[@]}"); SHA=$(median "${SHA[@]}")
echo "kn_state:  median seconds=$OURS (6 fingerprints of 8 MiB, host discovery)"
echo "sha256sum: median seconds=$SHA"
echo "ratio: $(ratio "$OURS" "$SHA")"
