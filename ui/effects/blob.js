// Dari (blob): the look-based effect page, configured (looks.js).
var gmPage = fxLookPage({
  q: 'gm', slug: 'glomara', display: 'Dari', cmd: 'gm_', startLook: 0,
  tagline: 'Rastreio de bolhas à moda de vigilância: caixas, textos, marcadores e linhas que ligam tudo.',
  range: true, keyframes: false, remember: true, choiceColor: true, seedLabel: 'Semente (IDs, números e raios)',
  group: {
    Detection: ['Detection', null], 'Bounding Box': ['Bounding Box Settings', 'boxOn'], Text: ['Text Settings', 'textOn'],
    'Center Marker': ['Center Marker Settings', 'markerOn'], 'Connection Lines': ['Connection Line Settings', 'linkOn'],
    Background: ['Background', 'bgOn']
  },
  label: {}
});
