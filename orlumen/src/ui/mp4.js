// H.264 in an MP4 file built in memory: the browser's WebCodecs encoder with
// the first codec it takes, and mp4-muxer with its index at the start.
import { Muxer, ArrayBufferTarget } from 'mp4-muxer';
import * as O from '../output.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// WebKitGTK: the first WebCodecs call of a web process in which no media
// element has started GStreamer brings the process down; asking a video
// element what it can play starts it.
export function warmUpMedia() {
  document.createElement('video').canPlayType('video/mp4; codecs="avc1.42E01E"');
}

// A writer for w × h frames at 30 per second: add(source, n) encodes frame n
// (a key frame every 30) with at most 4 waiting in the encoder; finish()
// answers the "video/mp4" blob; close() in every case.
export async function openVideo(w, h) {
  warmUpMedia();
  const config = await O.chooseEncoder(globalThis.VideoEncoder, w, h);
  const target = new ArrayBufferTarget();
  const muxer = new Muxer({ target, video: { codec: 'avc', width: w, height: h, frameRate: O.FPS }, fastStart: 'in-memory' });
  let failure = null;
  const encoder = new VideoEncoder({ output: (chunk, meta) => muxer.addVideoChunk(chunk, meta), error: (e) => { failure = e; } });
  encoder.configure(config);
  return {
    config,
    check() { if (failure) throw failure; },
    async add(source, n) {
      const frame = new VideoFrame(source, { timestamp: O.frameTimestamp(n), duration: O.frameDuration() });
      try {
        encoder.encode(frame, { keyFrame: O.isKeyFrame(n) });
      } finally {
        frame.close();
      }
      while (encoder.encodeQueueSize > 4 && !failure) await sleep(5);
    },
    async finish() {
      await encoder.flush();
      if (failure) throw failure;
      muxer.finalize();
      return new Blob([target.buffer], { type: 'video/mp4' });
    },
    close() {
      try { encoder.close(); } catch { /* closed already */ }
    },
  };
}
