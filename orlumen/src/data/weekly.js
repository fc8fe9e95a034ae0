// The weekly challenges: two a week (the week's challenge and an extra with a
// rule), made from the same templates here (local mode) and by the backend's
// ol_ensure_week, so both give the same ids and texts for a week.

export const TEMPLATES = [
  { id: 'rembrandt', title: 'Rembrandt', tags: ['1 luz', 'retrato clássico'],
    brief: 'Uma luz principal alta, a ~45° do rosto, que deixe um triângulo de luz na bochecha do lado da sombra.',
    tips: ['Principal a 45° na horizontal e uns 40° acima dos olhos', 'O triângulo não pode ser maior que o olho', 'Fundo escuro ajuda'] },
  { id: 'butterfly', title: 'Borboleta (Paramount)', tags: ['beleza', '1–2 luzes'],
    brief: 'Luz principal na frente e acima do rosto: a sombra do nariz cai reta, em forma de borboleta, logo abaixo dele.',
    tips: ['Principal centralizada, acima da câmera', 'Beauty dish combina com esse padrão', 'Um rebatedor embaixo vira clamshell'] },
  { id: 'split', title: 'Split', tags: ['dramático', '1 luz'],
    brief: 'Metade do rosto na luz, metade na sombra: a principal a 90° do modelo.',
    tips: ['Luz bem de lado, na altura dos olhos', 'Fundo preto deixa o efeito mais forte'] },
  { id: 'clamshell', title: 'Clamshell', tags: ['beleza', '2 luzes'],
    brief: 'Duas fontes suaves, uma acima e outra abaixo do rosto, como uma concha: pele lisa e olhos brilhando.',
    tips: ['Octabox ou beauty dish por cima', 'Por baixo, mais fraca (1 a 2 stops)'] },
  { id: 'rim', title: 'Contraluz de contorno', tags: ['low key', '2–3 luzes'],
    brief: 'Recorte o modelo do fundo escuro com luz de contorno nos dois lados.',
    tips: ['Stripbox atrás, de cada lado', 'Fundo preto', 'A frente pode ficar quase sem luz'] },
  { id: 'highkey', title: 'High key', tags: ['comercial', '3+ luzes'],
    brief: 'Fundo branco estourado de leve e rosto claro, sem sombras pesadas.',
    tips: ['Luzes só no fundo, 1 a 1,5 stop acima do rosto', 'Principal grande e de frente'] },
  { id: 'lowkey', title: 'Low key', tags: ['dramático', '1–2 luzes'],
    brief: 'Quase tudo escuro: só o essencial do rosto aparece.',
    tips: ['Snoot ou fresnel fechado', 'Fundo preto e luz rasante'] },
  { id: 'colorgel', title: 'Fundo colorido', tags: ['criativo', '2 luzes'],
    brief: 'Rosto com luz neutra e o fundo com uma cor marcante só com a luz e o papel.',
    tips: ['Escolha o papel colorido', 'Uma luz só para o fundo', 'Cuide para a cor do fundo não sujar o rosto'] },
];

export const EXTRA_RULES = [
  { label: 'Só 1 luz', max_lights: 1 },
  { label: 'Fundo preto', backdrop: 'black' },
  { label: 'Com snoot', modifier: 'snoot' },
  { label: 'Três luzes ou mais', min_lights: 3 },
  { label: 'Só luz contínua (LED)', only_modifier: 'led' },
  { label: 'Fundo branco', backdrop: 'white' },
];

// ISO 8601 week of a local date: { year, week } (the week of its Thursday).
export function isoWeek(date) {
  const d = new Date(date.getFullYear(), date.getMonth(), date.getDate());
  const day = (d.getDay() + 6) % 7; // Monday 0 .. Sunday 6
  d.setDate(d.getDate() - day + 3); // that week's Thursday
  const year = d.getFullYear();
  const jan4 = new Date(year, 0, 4);
  const jan4day = (jan4.getDay() + 6) % 7;
  const week1Thursday = new Date(year, 0, 4 - jan4day + 3);
  const week = 1 + Math.round((d - week1Thursday) / (7 * 86400000));
  return { year, week };
}

export function weekKey(year, week) {
  return `${year}-S${String(week).padStart(2, '0')}`;
}

// Monday 00:00:00 to Sunday 23:59:59 (local time) of the week holding `date`.
export function weekBounds(date) {
  const day = (date.getDay() + 6) % 7;
  const starts = new Date(date.getFullYear(), date.getMonth(), date.getDate() - day, 0, 0, 0, 0);
  const ends = new Date(date.getFullYear(), date.getMonth(), date.getDate() - day + 6, 23, 59, 59, 0);
  return { starts, ends };
}

export function weekChallenges(date = new Date()) {
  const { year, week } = isoWeek(date);
  const key = weekKey(year, week);
  const { starts, ends } = weekBounds(date);
  const k = year * 53 + week;
  const w = TEMPLATES[k % 8];
  const x = TEMPLATES[(k + 3) % 8];
  const rule = EXTRA_RULES[k % 6];
  return [
    { id: `${key}-${w.id}`, kind: 'semanal', title: w.title, brief: w.brief, tips: [...w.tips], tags: [...w.tags],
      starts, ends, bonus: 0, prize: null, rules: {} },
    { id: `${key}-extra-${x.id}`, kind: 'extra', title: `${x.title} · ${rule.label}`,
      brief: `${x.brief} Regra do extra: ${rule.label.toLowerCase()}.`, tips: [...x.tips], tags: [...x.tags, 'extra'],
      starts, ends, bonus: 30, prize: null, rules: { ...rule } },
  ];
}

export function isOpen(challenge, now = Date.now()) {
  if (!challenge || !challenge.starts || !challenge.ends) return false;
  const t = now instanceof Date ? now.getTime() : now;
  return challenge.starts.getTime() <= t && t <= challenge.ends.getTime();
}
