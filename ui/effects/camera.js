// Dururo Vuv (camera emulation): the look-based effect page, configured (looks.js).
var knPage = fxLookPage({
  q: 'kn', slug: 'kinetto', display: 'Dururo Vuv', cmd: 'kn_', startLook: 3,
  tagline: 'Câmeras de outras épocas: lente, flash, sensor, compressão e fita, look por look.',
  range: false, keyframes: false, remember: false, choiceColor: false, seedLabel: 'Semente',
  group: {
    Lens: ['Lente', 'lensOn'], Flash: ['Flash direto', 'flashOn'], Tone: ['Tom e cor', 'toneOn'],
    Sensor: ['Sensor', 'sensorOn'], Compression: ['Compressão', 'compressOn'], Tape: ['Fita MiniDV', 'tapeOn'],
    Webcam: ['Webcam', 'webcamOn'], Stamp: ['Carimbo', 'stampOn'], Texture: ['Textura', 'textureOn']
  },
  label: {
    fisheye: 'Olho de peixe', zoom: 'Zoom', aberration: 'Aberração cromática', vignette: 'Vinheta',
    edgeBlur: 'Borda mole', circular: 'Olho de peixe circular', flash: 'Força do flash', flashSize: 'Abertura do facho',
    flashX: 'Centro X', flashY: 'Centro Y', exposure: 'Exposição', highlights: 'Realces estourados',
    shadows: 'Sombras esmagadas', contrast: 'Contraste', saturation: 'Saturação', temperature: 'Temperatura',
    tint: 'Tom (verde/magenta)', sensorWidth: 'Largura do sensor (px)', crop43: 'Sensor 4:3', noise: 'Ruído',
    chromaNoise: 'Ruído colorido', sharpen: 'Nitidez barata', quality: 'Qualidade',
    chroma: 'Cor reduzida (0 4:4:4 · 1 4:2:0 · 2 4:1:1)', interlace: 'Entrelaçado', bleed: 'Cor vazando',
    jitter: 'Tremor de linha', dropouts: 'Dropouts', fps: 'Quadros por segundo', autoExposure: 'Exposição automática',
    stampStyle: 'Estilo (0 digicam · 1 handycam · 2 webcam)', year: 'Ano', month: 'Mês', day: 'Dia'
  }
});
