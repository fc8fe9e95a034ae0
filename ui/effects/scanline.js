// Vodiduze (scanline): the look-based effect page, configured (looks.js).
var crPage = fxLookPage({
  q: 'cr', slug: 'striamo', display: 'Vodiduze', cmd: 'cr_', startLook: 0,
  tagline: 'Tubo de TV e monitor: sinal, sincronismo, linhas de varredura, máscara de fósforo e vidro.',
  range: true, keyframes: false, remember: true, choiceColor: true, seedLabel: 'Semente (chuvisco e tremor)',
  group: {
    Signal: ['Sinal (antena, composto, S-Video, RGB)', null], Sync: ['Sincronismo (tremor, barra, rolar)', null],
    Scanlines: ['Linhas de varredura', null], Mask: ['Máscara de fósforo', null], Tube: ['Tubo e vidro', null],
    Color: ['Cor', null]
  },
  label: {}
});
