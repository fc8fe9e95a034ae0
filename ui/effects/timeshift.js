// Zevodorod (timeshift): the look-based effect page, configured (looks.js),
// with the keyframe timeline (keyline.js) under the frame slider.
var tsPage = fxLookPage({
  q: 'ts', slug: 'tessaro', display: 'Zevodorod', cmd: 'ts_', startLook: 0,
  tagline: 'O tempo fora do lugar: obturador que vaza, fantasmas de outros quadros, estrias e película.',
  range: true, keyframes: true, remember: true, choiceColor: false, seedLabel: 'Semente',
  group: {
    Shutter: ['Obturador fora de sincronia', 'shutterOn'], Ghost: ['Fantasma', 'ghostOn'],
    Striations: ['Estrias', 'striaOn'], Phase: ['Fase e janela', 'phaseOn'], Film: ['Película', 'filmOn']
  },
  label: {
    leak: 'Vazamento do obturador', streak: 'Comprimento do rastro', direction: 'Direção (0 baixo · 1 cima · 2 os dois)',
    highlightBias: 'Só as luzes escorrem', falloff: 'Rastro que apaga', nextFrame: 'Time shift (quadro seguinte)',
    ghostOffset: 'Deslocamento', ghostOpacity: 'Força do fantasma',
    ghostFrame: 'Quadro (-1 anterior · 0 mesmo · 1 seguinte)', ghostBlur: 'Fantasma arrastado',
    striation: 'Força das estrias', striaScale: 'Largura das estrias', striaDrift: 'Estrias andando',
    phaseDrift: 'Fase respirando', flicker: 'Variação por quadro', weave: 'Trepidação na janela',
    halation: 'Halação', warmth: 'Temperatura', contrast: 'Contraste', grain: 'Grão'
  }
});
