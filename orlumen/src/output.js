// What the player takes away, in plain numbers: photo sizes and qualities,
// the camera path, the video's frames, its encoder settings and file names.
// No three.js, no page.
import { aspectOf } from './exposure.js';
import { stamp } from './util/format.js';

export const PHOTO_SIZES = [1200, 2400, 3600];
export const PHOTO_QUALITIES = [
  { key: 'boa', label: 'Boa (300 amostras)', samples: 300, bounces: 4 },
  { key: 'alta', label: 'Alta (1000 amostras)', samples: 1000, bounces: 6 },
  { key: 'maxima', label: 'Máxima (3000 amostras, lenta)', samples: 3000, bounces: 8 },
];
export const VIDEO_FORMATS = [
  { key: '9x16', label: 'Vertical 9:16 (Reels, TikTok)', w: 1080, h: 1920 },
  { key: '2x3', label: 'Retrato 2:3', w: 1080, h: 1620 },
  { key: '16x9', label: 'Horizontal 16:9', w: 1920, h: 1080 },
  { key: '1x1', label: 'Quadrado 1:1', w: 1080, h: 1080 },
];
export const VIDEO_QUALITIES = [
  { key: 'rascunho', label: 'Rascunho (rápido, com ruído)', samples: 12, scale: 0.5 },
  { key: 'boa', label: 'Boa', samples: 40, scale: 0.75 },
  { key: 'final', label: 'Final (devagar)', samples: 120, scale: 1 },
];
export const FPS = 30;

export function photoSize(cam, n) {
  const a = aspectOf(cam);
  return a >= 1 ? { w: n, h: Math.round(n / a) } : { w: Math.round(n * a), h: n };
}
export const photoTiles = (w, h) => Math.max(1, Math.ceil(Math.max(w, h) / 1000));

const even = (x) => Math.max(2, 2 * Math.round(x / 2));
export function frameSize(format, quality) {
  return { w: even(format.w * quality.scale), h: even(format.h * quality.scale) };
}
export const bitrate = (w, h, fps = FPS) => Math.round(w * h * fps * 0.12);
export const frameCount = (duration) => Math.max(1, Math.round(duration * FPS));
export const frameTimestamp = (n) => Math.round((n * 1000000) / FPS);
export const frameDuration = () => Math.round(1000000 / FPS);
export const isKeyFrame = (n) => n % FPS === 0;

// High 5.2, 5.1, 4.2, Main 4.0, Baseline 4.0, Baseline 3.1: the first that
// the encoder takes. Baseline 3.1 cannot hold the default 810 × 1440 frame,
// so Baseline 4.0 comes before it.
export const CODECS = ['avc1.640034', 'avc1.640033', 'avc1.64002a', 'avc1.4d0028', 'avc1.42E028', 'avc1.42E01F'];

export async function chooseEncoder(VideoEncoderClass, w, h) {
  if (!VideoEncoderClass || typeof VideoEncoderClass.isConfigSupported !== 'function') {
    throw new Error('este navegador não grava vídeo (sem WebCodecs)');
  }
  for (const codec of CODECS) {
    const config = { codec, width: w, height: h, bitrate: bitrate(w, h), framerate: FPS, avc: { format: 'avc' } };
    try {
      const r = await VideoEncoderClass.isConfigSupported(config);
      if (r && r.supported) return config;
    } catch { /* the next one */ }
  }
  throw new Error(`o codificador H.264 deste computador não aceita ${w}×${h}`);
}

// The camera at time t along the path's keys (sorted by t).
export function samplePath(anim, t) {
  const keys = [...anim.keys].sort((a, b) => a.t - b.t);
  if (!keys.length) return null;
  const last = keys.length - 1;
  if (t <= keys[0].t) return pick(keys[0]);
  if (t >= keys[last].t) return pick(keys[last]);
  let i = 0;
  while (i < last - 1 && t > keys[i + 1].t) i++;
  const a = keys[i], b = keys[i + 1];
  const s = (t - a.t) / Math.max(1e-6, b.t - a.t);
  if (anim.ease === 'continuo') {
    const p0 = keys[Math.max(0, i - 1)], p3 = keys[Math.min(last, i + 2)];
    const cr = (v0, v1, v2, v3) => 0.5 * (2 * v1 + (-v0 + v2) * s + (2 * v0 - 5 * v1 + 4 * v2 - v3) * s * s + (-v0 + 3 * v1 - 3 * v2 + v3) * s * s * s);
    const vec = (k) => [0, 1, 2].map((j) => cr(p0[k][j], a[k][j], b[k][j], p3[k][j]));
    return { pos: vec('pos'), target: vec('target'), focal: cr(p0.focal, a.focal, b.focal, p3.focal) };
  }
  const c = s * s * (3 - 2 * s);
  const lerp = (x, y) => x + (y - x) * c;
  return { pos: [0, 1, 2].map((j) => lerp(a.pos[j], b.pos[j])), target: [0, 1, 2].map((j) => lerp(a.target[j], b.target[j])), focal: lerp(a.focal, b.focal) };
}
const pick = (k) => ({ pos: [...k.pos], target: [...k.target], focal: k.focal });

export const photoName = (now = new Date()) => `orlumen-${stamp(now)}.jpg`;
export const sheetName = (now = new Date()) => `orlumen-ficha-${stamp(now)}.png`;
export const videoName = (now = new Date()) => `orlumen-${now.toISOString().slice(0, 10)}.mp4`;
