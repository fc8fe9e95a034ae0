// What the effect pages say about a clip, from the renderer's `info`: the
// card's details and the line under the render buttons. No DOM: the node
// tests load this file with the shared number texts alone.

// m:ss.cc of a time in seconds; the hundredths are cut, not rounded.
function fxClock(seconds) {
  var h = Math.floor(seconds * 100 + 1e-6);
  var m = Math.floor(h / 6000);
  var s = Math.floor(h / 100) % 60;
  var c = h % 100;
  return m + ':' + (s < 10 ? '0' : '') + s + '.' + (c < 10 ? '0' : '') + c;
}

// A clip's rate as the cards show it: three decimals when it has a fraction.
function fxRate(fps) {
  var n = Number(fps) || 0;
  return Number.isInteger(n) ? String(n) : decimalText(n, 3);
}

// The size an MP4 of a w×h picture has: H.264 in 4:2:0 takes even sides
// only, so an odd side grows by one pixel (the renderer scales the picture
// to it).
function fxEvenSize(w, h) {
  w = Math.round(Number(w) || 0);
  h = Math.round(Number(h) || 0);
  return { width: w + (w % 2), height: h + (h % 2) };
}

// What a render at its rate does to a clip's frames: repeats them where
// they last longer than a frame of it, and leaves out those shorter than
// one that share it with the next. `leftOut` is how many the renderer said
// it leaves out; without it (a transition's clip B read at clip A's rate,
// a renderer that does not say), the clip's mean rate tells which of the
// two the render mostly does.
function fxFill(info, leftOut, faster) {
  if (typeof leftOut !== 'number') return faster ? ' e pula quadros para manter o tempo' : ' e repete quadros para manter o tempo';
  var out = leftOut === 1 ? '1 quadro mais curto que um quadro do render' : leftOut + ' quadros mais curtos que um quadro do render';
  var repeats = (Number(info.frames) || 0) > (Number(info.clip_frames) || 0) - leftOut;
  if (!repeats) return leftOut > 0 ? ' e deixa de fora ' + out : '';
  return ' e repete quadros para manter o tempo' +
    (leftOut > 0 ? '; ' + out + (leftOut === 1 ? ' fica de fora' : ' ficam de fora') : '');
}

// The card's details. A clip whose frames do not keep its rate is read at
// that rate by time: the renderer's info says so (`variable`) with the
// clip's own frames, how long they last and their mean rate, and the card
// tells what the render does with them. `clock` adds the length to a
// steady clip's details (the Vorideze page times its transition with it).
// `follows` names the clip whose rate the render takes instead (a
// transition's clip B follows clip A): { clip: 'clipe A', info: its probe
// answer, or nothing before one }.
function fxClipDetails(info, clock, follows) {
  var fps = Number(info.fps) || 0;
  var size = info.width + '×' + info.height;
  if (info.variable === true) {
    var mean = Number(info.mean_fps) || 0;
    var head = size + ' · taxa variável, média de ' + decimalText(mean, 1) + ' fps · ' + info.clip_frames + ' quadros em ' +
      decimalText(Number(info.seconds) || 0, 2) + ' s';
    var at = 'o render sai a ' + fxRate(fps) + ' fps';
    if (follows) {
      if (!follows.info) return head + ' · o render sai na taxa do ' + follows.clip;
      fps = Number(follows.info.fps) || 0;
      at = 'o render sai a ' + fxRate(fps) + ' fps, a taxa do ' + follows.clip + ',';
    }
    return head + ' · ' + at + fxFill(info, follows ? null : info.left_out, mean > fps);
  }
  return size + ' · ' + fxRate(fps) + ' fps · ' + info.frames + ' quadros' +
    (clock && fps > 0 ? ' (' + fxClock(Number(info.frames) / fps) + ')' : '');
}

// The line under the render buttons before a render. `clip` names the clip
// whose size the output takes ("clipe", "clipe A"); `info` is its probe
// answer, or nothing before one.
function fxRenderLine(info, clip) {
  var plain = 'O arquivo sai com o tamanho e a taxa de quadros do ' + clip + '.';
  if (!info) return plain;
  var w = Math.round(Number(info.width) || 0), h = Math.round(Number(info.height) || 0);
  var even = fxEvenSize(w, h);
  if (even.width === w && even.height === h) return plain;
  return 'O arquivo sai com a taxa de quadros do ' + clip + '. O ' + clip + ' tem ' + w + '×' + h +
    ' e o H.264 só grava medidas pares: em MP4 sai com ' + even.width + '×' + even.height +
    '; em PNG e ProRes, com ' + w + '×' + h + '.';
}
