// The studio's catalogues: backdrops, places, objects, room kits, models and
// the ready-made lighting schemes, built in and extended at start-up by the
// remote catalogue of the maker's site. No three.js, no page.

export const BACKDROPS = [
  { key: 'white', label: 'Branco', color: 0xf4f4f2 },
  { key: 'gray', label: 'Cinza médio', color: 0x7c7d80 },
  { key: 'black', label: 'Preto', color: 0x0d0d0f },
  { key: 'blue', label: 'Azul petróleo', color: 0x1f4f5f },
  { key: 'terracotta', label: 'Terracota', color: 0xb0583a },
  { key: 'purple', label: 'Roxo', color: 0x5b2a86 },
  { key: 'none', label: 'Sem papel (aparece o ambiente)', color: null },
];
export const BACKDROP = Object.freeze(Object.assign(Object.create(null), Object.fromEntries(BACKDROPS.map((b) => [b.key, b]))));

export const PLACES = {
  studio: { label: 'Estúdio fechado', lux: 0 },
  photo_studio_loft_hall: { label: 'Loft com janelões', lux: 1200 },
  hotel_room: { label: 'Quarto de hotel', lux: 250 },
  comfy_cafe: { label: 'Café', lux: 180 },
  urban_street_01: { label: 'Rua, dia nublado', lux: 4000 },
  venice_sunset: { label: 'Pôr do sol', lux: 900 },
  cobblestone_street_night: { label: 'Rua à noite', lux: 15 },
  studio_country_hall: { label: 'Cozinha rústica', lux: 500 },
  fireplace: { label: 'Sala com lareira (noite)', lux: 40 },
  neon_photostudio: { label: 'Estúdio com neon', lux: 150 },
  empty_warehouse_01: { label: 'Galpão', lux: 300 },
  metro_noord: { label: 'Estação de metrô', lux: 120 },
  shanghai_bund: { label: 'Cidade à noite (neon)', lux: 20 },
  rooftop_night: { label: 'Terraço ao anoitecer', lux: 25 },
  je_gray_02: { label: 'Floresta com sol', lux: 12000 },
  spiaggia_di_mondello: { label: 'Praia ao sol', lux: 50000 },
};

const P = (group, list) => list.map(([key, label, extra]) => [key, { label, group, ...(extra || {}) }]);
export const PROPS = Object.fromEntries([
  ...P('Assentos', [['metal_stool_02', 'Banco de estúdio'], ['wooden_stool_02', 'Banquinho de madeira'],
    ['mid_century_lounge_chair', 'Poltrona anos 60'], ['modern_arm_chair_01', 'Poltrona moderna'], ['Sofa_01', 'Sofá'],
    ['wooden_crate_01', 'Caixote (apple box)']]),
  ...P('Mesa e decoração', [['side_table_01', 'Mesinha lateral'], ['potted_plant_04', 'Planta'], ['ceramic_vase_01', 'Vaso de cerâmica']]),
  ...P('Produto', [['wine_bottles_01', 'Garrafas de vinho'], ['Camera_01', 'Câmera antiga'], ['croissant', 'Croissant']]),
  ...P('Maquinário', [['cement_bag', 'Saco de cimento (peso)'], ['plastic_crate_02', 'Case de equipamento'],
    ['metal_toolbox', 'Caixa de ferramentas'], ['camera_tripod', 'Tripé de câmera', { file: 'scene.gltf', size: 1.5 }],
    ['cinema_camera', 'Câmera de cinema', { file: 'scene.gltf', size: 0.45 }],
    ['cinema_camera_tripod', 'Câmera de cinema no tripé', { file: 'scene.gltf', size: 1.65 }],
    ['boom_mic', 'Boom de microfone', { file: 'scene.gltf', size: 2.4 }],
    ['mic_stand_boom', 'Pedestal de microfone', { file: 'scene.gltf', size: 1.7 }], ['portable_generator', 'Gerador'],
    ['power_box_01', 'Quadro de força'], ['tool_cart', 'Carrinho de ferramentas'], ['ladder_sectioned_01', 'Escada'],
    ['projector_screen', 'Tela de projeção']]),
  ...P('Cozinha', [['electric_stove', 'Fogão'], ['vintage_microwave', 'Micro-ondas'], ['drawer_cabinet', 'Gaveteiro (balcão)'],
    ['modern_wooden_cabinet', 'Armário de madeira'], ['Shelf_01', 'Prateleira'], ['dining_table', 'Mesa de jantar'],
    ['painted_wooden_chair_01', 'Cadeira de madeira'], ['pot_enamel_01', 'Panela esmaltada'], ['wooden_cutting_board', 'Tábua de corte'],
    ['metal_jug', 'Jarra de metal'], ['lemon', 'Limão'], ['hanging_industrial_lamp', 'Luminária pendente']]),
  ...P('Quarto', [['GothicBed_01', 'Cama de casal'], ['old_bed_frame', 'Cama de ferro'], ['vintage_day_bed', 'Divã'],
    ['ClassicNightstand_01', 'Criado-mudo'], ['GothicCabinet_01', 'Guarda-roupa'], ['vintage_cabinet_01', 'Cômoda antiga'],
    ['alarm_clock_01', 'Despertador'], ['modern_ceiling_lamp_01', 'Lustre']]),
  ...P('Sala', [['CoffeeTable_01', 'Mesa de centro'], ['Ottoman_01', 'Pufe'], ['ClassicConsole_01', 'Aparador'],
    ['painted_wooden_cabinet_02', 'Armário pintado'], ['wooden_display_shelves_01', 'Estante'],
    ['book_encyclopedia_set_01', 'Livros'], ['wall_clock', 'Relógio de parede'], ['boombox', 'Rádio boombox'],
    ['round_wooden_table_01', 'Mesa redonda']]),
  ...P('Escritório', [['metal_office_desk', 'Mesa de escritório'], ['desk_lamp_arm_01', 'Luminária de mesa'],
    ['stationery_supplies', 'Material de escritório']]),
]);
export const propFile = (key, entry) => entry.file || `${key}_1k.gltf`;
// Objects that go on a table top when added from the library.
export const TABLE_TOP = (key, entry) => entry.group === 'Produto' || key === 'potted_plant_04' || key === 'ceramic_vase_01';

export const KITS = {
  cozinha: { label: 'Cozinha completa', place: 'studio_country_hall', hint: 'Balcão, fogão, gaveteiro, prateleira e pendente atrás do modelo.',
    items: [['modern_wooden_cabinet', [0.15, 0, -1.55]], ['electric_stove', [-1.4, 0, -1.5]], ['pot_enamel_01', [-1.45, 0.86, -1.5]],
      ['drawer_cabinet', [1.95, 0, -1.6]], ['wooden_cutting_board', [-0.4, 0.68, -1.5]], ['lemon', [-0.35, 0.73, -1.5]],
      ['lemon', [-0.25, 0.73, -1.45]], ['metal_jug', [0.55, 0.68, -1.55]], ['vintage_microwave', [-2.35, 0, -1], 90],
      ['Shelf_01', [2.45, 0, -0.55], -90], ['hanging_industrial_lamp', [0.1, 2.5, -1.3]], ['painted_wooden_chair_01', [1.05, 0, -0.55], -35]] },
  quarto: { label: 'Quarto completo', place: 'hotel_room', hint: 'Cama de casal com criados-mudos, guarda-roupa e lustre: o modelo fica no pé da cama.',
    items: [['GothicBed_01', [0, 0, -1.75]], ['ClassicNightstand_01', [-1.05, 0, -2.55]], ['ClassicNightstand_01', [1.05, 0, -2.55]],
      ['alarm_clock_01', [1.1, 0.7, -2.55]], ['GothicCabinet_01', [-2.3, 0, -1.4], 90], ['vintage_cabinet_01', [2.5, 0, -1.2], -90],
      ['modern_ceiling_lamp_01', [0, 1.5, -1.4]]] },
  sala: { label: 'Sala de estar', place: 'fireplace', hint: 'Sofá, mesa de centro, estante e aparador com rádio.',
    items: [['Sofa_01', [0, 0, -1.9]], ['CoffeeTable_01', [0, 0, -0.95]], ['book_encyclopedia_set_01', [0.3, 0.52, -0.95]],
      ['wooden_display_shelves_01', [-2, 0, -1.5], 90], ['ClassicConsole_01', [2.1, 0, -1.4], -90], ['boombox', [2.1, 0.95, -1.4], -90],
      ['potted_plant_04', [-1.35, 0, -2.25]], ['Ottoman_01', [1.25, 0, -0.75]]] },
  escritorio: { label: 'Escritório', place: 'photo_studio_loft_hall', hint: 'Mesa na frente do modelo (ele atrás dela), luminária, estante e armário no fundo.',
    items: [['metal_office_desk', [0, 0, 0.6]], ['desk_lamp_arm_01', [-0.7, 0.79, 0.65], 30], ['stationery_supplies', [0.55, 0.79, 0.65]],
      ['painted_wooden_cabinet_02', [-1.1, 0, -1.4]], ['Shelf_01', [1.1, 0, -1.5]], ['book_encyclopedia_set_01', [1.1, 1.05, -1.45]],
      ['potted_plant_04', [1.9, 0, -0.9]]] },
};

// Full-body models on the maker's site (characters/<key>/scene.gltf); the
// remote catalogue adds or replaces entries and decides most unlock levels.
export const CHARACTERS = {
  doctor: { name: 'Médico' },
  athlete: { name: 'Atleta' },
  chef: { name: 'Chef' },
  dancer: { name: 'Bailarina' },
  executive: { name: 'Executiva' },
  student: { name: 'Estudante' },
  grandma: { name: 'Avó' },
  musician: { name: 'Músico' },
  builder: { name: 'Pedreiro' },
};
export const BUST_NAME = 'Iara';
export const BUST_LABEL = `Busto (${BUST_NAME})`;

export const AIMS = [
  { key: 'face', label: 'Rosto' }, { key: 'hair', label: 'Cabelo' }, { key: 'shoulder', label: 'Ombro' }, { key: 'back', label: 'Fundo' },
];

const FACE = [0, 1.62, 0], HAIR = [0, 1.76, -0.05], BACK = [0, 1.45, -2.5];
const L = (id, modifier, power, pos, opts = {}) => ({ id, modifier, power, pos, target: opts.to || FACE, on: true, gel: 'none',
  ...Object.fromEntries(Object.entries(opts).filter(([k]) => k !== 'to')) });

// The ready-made schemes: ten "Retrato", then eight "Cinema".
export const SCHEMES = [
  { id: 'tres-pontos', label: 'Três pontos', group: 'Retrato', backdrop: 'gray', lights: [
    L('principal', 'softbox6090', 95, [-1.2, 2, 1.4]), L('preenchimento', 'umbrellaWhite', 70, [1.6, 1.7, 1.6]),
    L('cabelo', 'strip30140', 110, [0.6, 2.4, -1.2], { to: HAIR })],
    hint: 'Principal a 45°, preenchimento do outro lado mais fraco e luz de cabelo atrás. A base de tudo.' },
  { id: 'rembrandt', label: 'Rembrandt', group: 'Retrato', backdrop: 'gray', lights: [L('principal', 'softbox6090', 130, [-1.25, 2.25, 1.2])],
    hint: 'Uma luz alta a 45°: repare no triângulo de luz na bochecha do lado da sombra.' },
  { id: 'split', label: 'Split', group: 'Retrato', backdrop: 'black', lights: [L('principal', 'softbox6090', 110, [-1.55, 1.65, 0.3])],
    hint: 'Luz a 90° na altura dos olhos: metade do rosto na luz, metade no escuro.' },
  { id: 'clamshell', label: 'Clamshell', group: 'Retrato', backdrop: 'white', lights: [
    L('cima', 'octa120', 37, [0, 2.6, 0.8]), L('baixo', 'softbox6090', 14, [0, 0.95, 1])],
    hint: 'Octa por cima e softbox por baixo, 1 a 2 stops mais fraca: pele lisa, olho brilhando.' },
  { id: 'contraluz', label: 'Contraluz de contorno', group: 'Retrato', backdrop: 'black', lights: [
    L('contorno-esq', 'strip30140', 220, [-1.1, 1.7, -1]), L('contorno-dir', 'strip30140', 220, [1.1, 1.7, -1]),
    L('frente', 'beauty55', 20, [0.4, 1.7, 2.4])],
    hint: 'Duas stripbox atrás, de cada lado: o contorno recorta o modelo do fundo preto.' },
  { id: 'high-key', label: 'High key', group: 'Retrato', backdrop: 'white', lights: [
    L('principal', 'octa120', 87, [1, 2.1, 1.5]), L('fundo-esq', 'umbrellaWhite', 300, [-1.6, 1.5, -1.9], { to: BACK }),
    L('fundo-dir', 'umbrellaWhite', 300, [1.6, 1.5, -1.9], { to: BACK })],
    hint: 'Duas sombrinhas só no fundo, mais fortes que o rosto: o branco estoura limpo e a sombra some.' },
  { id: 'low-key', label: 'Low key', group: 'Retrato', backdrop: 'black', lights: [
    L('principal', 'snoot', 35, [-0.9, 2.3, 0.9]), L('negativo', 'vflatBlack', 0, [1.2, 1, 0.5])],
    hint: 'Snoot alto e V-flat preto do outro lado: só o essencial do rosto aparece.' },
  { id: 'fundo-colorido', label: 'Fundo colorido', group: 'Retrato', backdrop: 'gray', lights: [
    L('principal', 'beauty55', 43, [-0.9, 2.1, 1.4]), L('fundo', 'reflector', 500, [0, 1, -1.4], { to: BACK, gel: 'magenta' })],
    hint: 'Rosto com luz neutra e um refletor com gelatina magenta só no fundo cinza.' },
  { id: 'janela', label: 'Luz de janela', group: 'Retrato', backdrop: 'gray', camera: { fNumber: 4, iso: 400, shutter: 1 / 125 }, lights: [
    L('janela', 'window', 320, [-2, 1.7, 0.7]), L('rebatedor', 'bounceWhite', 0, [1, 1.3, 0.6])],
    hint: 'Janela grande de lado e rebatedor branco do outro: o retrato natural de fim de tarde em casa.' },
  { id: 'neon', label: 'Neon', group: 'Retrato', backdrop: 'black', camera: { fNumber: 2.8, iso: 800, shutter: 1 / 125 }, lights: [
    L('tubo-esq', 'tube', 56, [-0.8, 1.7, 0.2], { gel: 'magenta' }), L('tubo-dir', 'tube', 56, [0.8, 1.7, 0.2], { gel: 'teal' })],
    hint: 'Dois tubos com gelatina, magenta de um lado e verde-água do outro: o rosto ganha duas cores.' },
  { id: 'noir', label: 'Noir', group: 'Cinema', backdrop: 'black', camera: { fNumber: 2.8, iso: 800, shutter: 1 / 50, wb: 3200 }, lights: [
    L('principal', 'tungsten', 165, [-1.6, 2.5, 0.7], { zoom: 14 }), L('contra', 'tungsten', 300, [1.3, 2.3, -1.3], { to: HAIR, zoom: 18 })],
    hint: 'Fresnel de tungstênio alto e de lado, facho fechado, e um contra de cabelo: muita sombra, como nos filmes policiais dos anos 40.' },
  { id: 'teal-orange', label: 'Teal & orange', group: 'Cinema', backdrop: 'gray', camera: { fNumber: 2.8, iso: 200, shutter: 1 / 50, wb: 5500 }, lights: [
    L('principal', 'tungsten', 235, [-1.2, 1.95, 1.3], { zoom: 30 }), L('contorno', 'tube', 160, [0.95, 1.7, -0.75], { gel: 'teal' }),
    L('fundo', 'led', 200, [0, 1, -1.6], { to: BACK, gel: 'teal' })],
    hint: 'Principal de tungstênio (laranja com a câmera em luz do dia), contorno e fundo verde-água: o contraste de cor dos blockbusters.' },
  { id: 'luar', label: 'Luz da lua', group: 'Cinema', backdrop: 'black', camera: { fNumber: 2, iso: 1600, shutter: 1 / 50, wb: 3200 }, lights: [
    L('lua', 'tungsten', 1000, [-1.4, 2.8, -1.2], { gel: 'ctb', zoom: 40 }), L('preenchimento', 'led', 5, [1, 1.6, 1.4], { gel: 'ctb' })],
    hint: 'Tungstênio com CTB alto, por trás e de lado, e a câmera em 3200 K: a luz fica azul de noite; um LED fraco segura o rosto.' },
  { id: 'vela', label: 'Luz de vela', group: 'Cinema', backdrop: 'black', camera: { fNumber: 1.8, iso: 400, shutter: 1 / 50, wb: 3200 }, lights: [
    L('vela', 'lantern', 12, [-0.45, 1.15, 0.6], { gel: 'amber', kelvin: 2700 })],
    hint: 'Lanterna baixa, quente (âmbar) e perto: a luz vem de baixo e some rápido, como uma vela na mesa.' },
  { id: 'interrogatorio', label: 'Interrogatório', group: 'Cinema', backdrop: 'black', camera: { fNumber: 2.8, iso: 400, shutter: 1 / 50, wb: 4300 }, lights: [
    L('teto', 'tungsten', 215, [0, 2.75, 0.3], { zoom: 24 })],
    hint: 'Uma luz só, de cima, quase em cima da cabeça: olhos no escuro, testa e nariz brilhando. Tensão pura.' },
  { id: 'entrevista', label: 'Entrevista (documentário)', group: 'Cinema', backdrop: 'gray', camera: { fNumber: 2.8, iso: 200, shutter: 1 / 50, wb: 5000 }, lights: [
    L('principal', 'led', 30, [-1.05, 1.8, 1], { grid: 'g40' }), L('contra', 'tube', 120, [0.9, 1.75, -0.8], { kelvin: 6500 }),
    L('pratica', 'lantern', 160, [-1, 1.3, -1.7], { to: BACK, kelvin: 2700 })],
    hint: 'LED com grid de lado, contra frio atrás do ombro e uma lanterna quente no fundo como luz prática do cenário.' },
  { id: 'neon-rua', label: 'Rua neon à noite', group: 'Cinema', backdrop: 'none', place: 'shanghai_bund', camera: { fNumber: 1.8, iso: 400, shutter: 1 / 50, wb: 4500 }, lights: [
    L('letreiro-1', 'tube', 10, [-0.75, 1.75, 0.45], { gel: 'magenta' }), L('letreiro-2', 'tube', 10, [0.8, 1.6, -0.2], { gel: 'blue' })],
    hint: 'Cidade à noite no fundo e dois tubos (magenta e azul) como letreiros: o rosto pega a cor da rua.' },
  { id: 'hora-dourada', label: 'Hora dourada', group: 'Cinema', backdrop: 'none', place: 'venice_sunset', camera: { fNumber: 2.8, iso: 200, shutter: 1 / 100, wb: 5500 }, lights: [
    L('sol', 'tungsten', 1000, [1.5, 2, -1.6], { zoom: 45 }), L('rebatedor', 'bounceGold', 0, [-0.6, 1.2, 1.1])],
    hint: 'Sol baixo por trás (tungstênio, quente) recortando o cabelo e rebatedor dourado na frente devolvendo luz no rosto.' },
];

// The remote catalogue's members merged into the built-in tables (a member
// with a built-in key replaces it). Answers what changed, for the unlock table.
export function mergeCatalog(remote, tables) {
  if (!remote || typeof remote !== 'object' || Array.isArray(remote)) return null;
  const plain = (v) => v && typeof v === 'object' && !Array.isArray(v);
  const into = (target, src, check) => {
    if (!plain(src)) return;
    for (const [k, v] of Object.entries(src)) {
      if (typeof k !== 'string' || k.length > 80 || !/^[A-Za-z0-9_-]+$/.test(k) || !plain(v) || !check(v)) continue;
      target[k] = { ...v };
    }
  };
  const text = (v, key) => typeof v[key] === 'string' && v[key].length > 0 && v[key].length <= 80;
  into(tables.characters, remote.characters, (v) => text(v, 'name'));
  into(tables.characters, remote.people, (v) => text(v, 'name'));
  into(tables.props, remote.props, (v) => text(v, 'label'));
  into(tables.props, remote.rooms, (v) => text(v, 'label'));
  into(tables.places, remote.env, (v) => text(v, 'label') && Number.isFinite(v.lux) && v.lux >= 0 && v.lux <= 200000);
  into(tables.kits, remote.kits, (v) => text(v, 'label') && kitProblem(v, tables) === null);
  return plain(remote.unlock) ? remote.unlock : null;
}

// What keeps a kit from being placed, or null: every item must be
// [object key, [x, y, z]] with an optional turn in degrees, naming an object
// of the catalogue; a place, when given, must be one of the places.
export function kitProblem(kit, tables) {
  const own = (table, key) => typeof key === 'string' && Object.prototype.hasOwnProperty.call(table, key);
  const num = (v) => typeof v === 'number' && Number.isFinite(v);
  if (!kit || !Array.isArray(kit.items) || kit.items.length === 0) return 'o conjunto não tem objetos';
  for (const item of kit.items) {
    if (!Array.isArray(item) || item.length < 2 || item.length > 3) return 'um objeto do conjunto está malformado';
    const [prop, pos, rot] = item;
    if (!own(tables.props, prop)) return `objeto desconhecido no conjunto: ${String(prop)}`;
    if (!Array.isArray(pos) || pos.length !== 3 || !pos.every(num)) return `posição inválida para ${prop}`;
    if (rot !== undefined && rot !== null && !num(rot)) return `giro inválido para ${prop}`;
  }
  if (kit.place !== undefined && kit.place !== null && !own(tables.places, kit.place)) return 'ambiente desconhecido no conjunto';
  if (kit.hint !== undefined && typeof kit.hint !== 'string') return 'dica inválida no conjunto';
  return null;
}
