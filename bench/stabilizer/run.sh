#!/usr/bin/env bash
# The stabilizer's renderer runs against the same work done by hand:
#   1. a measurement of a 10 s 1080p clip through the streamed run against
#      the peer's own ffmpeg line run alone (time ratio);
#   2. 1,000,000 progress lines read by the streamed run against the same
#      lines piped through cat to the null device (lines per second ratio);
#   3. sz_render of the 10 s 1080p clip (after its plan) against the peer's
#      own ffmpeg line for that render run alone (time ratio);
#   4. sz_preview against a bare ffmpeg one-frame JPEG of the same frame;
#   5. how steady two shaky clips come out (colour bars and moving graphics
#      shaken by 100 px, and the shaky texture above), and a still camera
#      over moving graphics on its side (a phone on a stand filming a
#      screen, which must come out no less steady and uncut): the mean frame
#      difference of the render against the source's.
# Usage: bench/stabilizer/run.sh <build dir configured with -DVRN_BENCH=ON>
# (VRN_BENCH_ROUNDS: rounds of the two timed comparisons 1 and 3, best
# taken; 3 by default, more on a busy machine).
set -euo pipefail
BUILD=$(cd "${1:?build dir}" && pwd)
BENCH=$BUILD/bench/stabilizer/sz_bench
cmake --build "$BUILD" --target sz_bench szrender_package -j3 >/dev/null
WORK=$(mktemp -d /tmp/vrn-sz-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
export VRN_DATA_DIR=$WORK/data VRN_STABILIZER_PAYLOAD=$BUILD/peers/stabilizer VRN_PEER_SCENARIO=$WORK/scenario
export OMP_WAIT_POLICY=PASSIVE  # as the peer sets it for its own ffmpeg
RENDERER=$VRN_STABILIZER_PAYLOAD/szrender
: >"$WORK/scenario"

secs() { sed -n 's/.*seconds=\([0-9.]*\).*/\1/p'; }
now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
best() { awk -v a="$1" -v m="$2" 'BEGIN { printf "%.3f", a < m ? a : m }'; }
echo "cores: $(nproc)"

# A shaky 10 s 1080p clip: a still texture seen through a moving window.
ffmpeg -v error -y -f lavfi -i testsrc2=size=2240x1260:rate=25:duration=0.04 -filter_complex \
  "[0:v]trim=end_frame=1,noise=alls=60:allf=u:all_seed=7,gblur=sigma=0.8,loop=loop=-1:size=1,setpts=N/25/TB,crop=1920:1080:x='160+40*sin(n*0.7)':y='90+20*cos(n*0.5)'[v]" \
  -map "[v]" -frames:v 250 -pix_fmt yuv420p -c:v libx264 -preset veryfast "$WORK/clip.mp4"

echo "== measurement of 250 1080p frames"
ROUNDS=${VRN_BENCH_ROUNDS:-3}
OURS=999; ALONE=999
mkdir -p "$WORK/alone"
for round in $(seq "$ROUNDS"); do
  OUT=$("$BENCH" measure "$WORK/clip.mp4" 0 250)
  echo "  round $round: $OUT"
  OURS=$(best "$(echo "$OUT" | secs)" "$OURS")
  t0=$(now)
  # The peer's measuring line: the detector's pass, with the grey copies it
  # correlates handed over on the pipe.
  (cd "$WORK/alone" && ffmpeg -hide_banner -nostdin -nostats -v error -ss 0.000000 -i "$WORK/clip.mp4" -map 0:v:0 \
    -vf "trim=end_frame=250,vidstabdetect=result=m.trf:shakiness=8,scale=w='max(2,trunc(min(iw,640)/2)*2)':h='max(2,round(ih*ow/iw/2)*2)':flags=area,format=gray" \
    -fps_mode passthrough -f rawvideo pipe:1 >/dev/null)
  t1=$(now)
  ALONE=$(best "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$ALONE")
done
echo "through the run:   best seconds=$OURS"
echo "ffmpeg line alone: best seconds=$ALONE"
echo "ratio: $(ratio "$OURS" "$ALONE")"

echo "== 1,000,000 progress lines"
echo "render flood 1000000" >"$WORK/scenario"
OURS=999; CAT=999
for round in 1 2 3; do
  OUT=$("$BENCH" flood)
  echo "  round $round: $OUT"
  OURS=$(best "$(echo "$OUT" | secs)" "$OURS")
  t0=$(now); "$RENDERER" render x | cat >/dev/null; t1=$(now)
  CAT=$(best "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$CAT")
done
echo "streamed run: $(awk -v s="$OURS" 'BEGIN { printf "%.0f", 1000000 / s }') lines/s"
echo "cat:          $(awk -v s="$CAT" 'BEGIN { printf "%.0f", 1000000 / s }') lines/s"
echo "ratio (lines/s, run to cat): $(ratio "$CAT" "$OURS")"

echo "== sz_render of 250 1080p frames"
: >"$WORK/scenario"
"$BENCH" measure "$WORK/clip.mp4" 0 250 >/dev/null
# The peer's render line, with the transforms of the measured plan.
python3 - "$VRN_DATA_DIR/Zarazeradu/work/plan.json" "$WORK/alone/t.trf" <<'PY'
import json, sys
p = json.load(open(sys.argv[1]))
with open(sys.argv[2], 'w') as f:
    for i, (tx, ty, angle, scale) in enumerate(p['warp']):
        f.write('%d %.4f %.4f %.7f %.6f 0\n' % (i, tx, ty, angle, 100 * (1 - scale / p['crop'])))
PY
OURS=999; ALONE=999
for round in $(seq "$ROUNDS"); do
  OUT=$("$BENCH" render "$WORK/clip.mp4" 0 250 "$WORK/o.mov")
  echo "  round $round: $OUT"
  OURS=$(best "$(echo "$OUT" | secs)" "$OURS")
  t0=$(now)
  (cd "$WORK/alone" && ffmpeg -nostdin -v error -y -ss 0 -i "$WORK/clip.mp4" -filter_complex \
    "[0:v:0]trim=end_frame=250,setpts=PTS-STARTPTS,vidstabtransform=input=t.trf:relative=0:smoothing=0:optzoom=0:zoom=0:crop=black:interpol=bicubic,format=yuva444p10le[v]" \
    -map "[v]" -map "0:a?" -af atrim=start=0:duration=10,asetpts=PTS-STARTPTS -c:v prores_ks -profile:v 5 \
    -vendor apl0 -timecode 00:00:00:00 -f mov "$WORK/alone.mov" -progress pipe:1 -stats_period 0.2 >/dev/null)
  t1=$(now)
  ALONE=$(best "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$ALONE")
done
echo "sz_render:         best seconds=$OURS"
echo "ffmpeg line alone: best seconds=$ALONE"
echo "ratio: $(ratio "$OURS" "$ALONE")"

echo "== sz_preview of frame 125, 720 wide"
OURS_A=999; OURS_B=999; BARE=999
for round in 1 2 3 4 5; do
  OURS_A=$(best "$("$BENCH" preview "$WORK/clip.mp4" 125 a | secs)" "$OURS_A")
  OURS_B=$(best "$("$BENCH" preview "$WORK/clip.mp4" 125 b | secs)" "$OURS_B")
  t0=$(now)
  ffmpeg -nostdin -v error -y -ss 4.98 -i "$WORK/clip.mp4" -frames:v 1 -vf "scale=w='trunc(min(720,iw)/2)*2':h=-2" \
    -q:v 3 -update 1 "$WORK/bare.jpg"
  t1=$(now)
  BARE=$(best "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$BARE")
done
echo "sz_preview as shot:    best seconds=$OURS_A"
echo "sz_preview stabilized: best seconds=$OURS_B"
echo "bare ffmpeg JPEG:      best seconds=$BARE"
echo "ratio as shot: $(ratio "$OURS_A" "$BARE")   stabilized: $(ratio "$OURS_B" "$BARE")"

echo "== steadiness: mean frame difference of the render against the source"
# The mean of each pair of neighbouring frames' absolute luma difference,
# over the first 200 frames (the stretch rendered), read from the file itself
# (a re-encoded copy of the source would smooth it and favour the source).
mfd() {
  ffmpeg -nostdin -v error -i "$1" -vf "trim=end_frame=200,format=gray,tblend=all_mode=difference,signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-" \
    -f null - | awk -F= '/YAVG/ { s += $2; n++ } END { printf "%.2f", s / n }'
}
ffmpeg -v error -y -f lavfi -i testsrc2=size=2200x1300:rate=25 -t 8 \
  -vf "crop=1920:1080:'140+100*sin(t*7)':'110+80*cos(t*5)'" -pix_fmt yuv420p -c:v libx264 -preset veryfast "$WORK/bars.mp4"
ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v 200 -pix_fmt yuv420p -c:v libx264 \
  -preset veryfast "$WORK/still_coded.mp4"
ffmpeg -v error -y -i "$WORK/still_coded.mp4" -c copy -metadata:s:v:0 rotate=90 "$WORK/still.mp4"
for clip in bars clip still; do
  "$BENCH" measure "$WORK/$clip.mp4" 0 200 >/dev/null
  "$BENCH" render "$WORK/$clip.mp4" 0 200 "$WORK/${clip}_stab.mov" >/dev/null
  RELIABLE=$(python3 -c "import json,sys; p=json.load(open(sys.argv[1])); print(p['reliable'], round(p['reliability'], 3), p['crop'])" \
    "$VRN_DATA_DIR/Zarazeradu/work/plan.json")
  BEFORE=$(mfd "$WORK/$clip.mp4"); AFTER=$(mfd "$WORK/${clip}_stab.mov")
  echo "$clip: reliable, reliability, crop: $RELIABLE  source $BEFORE -> stabilized $AFTER  ratio $(ratio "$AFTER" "$BEFORE")"
done
