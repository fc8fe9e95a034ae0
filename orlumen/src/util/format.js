// Text helpers shared by every view. Nothing here touches the page.

// Escapes text for HTML, including inside double-quoted attributes.
export function esc(value) {
  return String(value ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

const WORDS = {
  voto: 'votos', foto: 'fotos', luz: 'luzes', dia: 'dias', hora: 'horas', amostra: 'amostras',
  ponto: 'pontos', missão: 'missões',
};

// "1 voto", "2 votos": the singular only for exactly 1.
export function count(n, singular) {
  return `${n} ${n === 1 ? singular : (WORDS[singular] || singular + 's')}`;
}

// Initials of the first two words, upper case; "?" for no name.
export function initials(name) {
  const words = String(name ?? '').trim().split(/\s+/).filter(Boolean).slice(0, 2);
  if (!words.length) return '?';
  return words.map((w) => Array.from(w)[0].toUpperCase()).join('');
}

// "encerrado", "termina em 3 dias", "termina em 5 horas".
export function timeLeft(end, now = Date.now()) {
  const t = end instanceof Date ? end.getTime() : Number(end);
  const left = t - now;
  if (!(left >= 0)) return 'encerrado';
  const days = Math.floor(left / 86400000);
  if (days >= 1) return 'termina em ' + count(days, 'dia');
  return 'termina em ' + count(Math.max(1, Math.floor(left / 3600000)), 'hora');
}

const MONTHS = ['jan', 'fev', 'mar', 'abr', 'mai', 'jun', 'jul', 'ago', 'set', 'out', 'nov', 'dez'];

// "07 mar"
export function shortDate(d) {
  const date = d instanceof Date ? d : new Date(d);
  if (Number.isNaN(date.getTime())) return '';
  return `${String(date.getDate()).padStart(2, '0')} ${MONTHS[date.getMonth()]}`;
}

// A number with a decimal comma, thousands not grouped, as the launcher's
// pages write theirs (ui/shared/numbers.js): fixed(1.25, 1) -> "1,3". A value
// that rounds to zero has no sign ("0,0", never "-0,0").
export function fixed(n, digits) {
  const t = Number(n).toFixed(digits);
  return (/^-0(\.0*)?$/.test(t) ? t.slice(1) : t).replace('.', ',');
}

// A signed number with a decimal comma: "+0,3", "−1,2" uses the hyphen-minus.
export function signed(n, digits) {
  const t = fixed(Math.abs(n), digits);
  return (n < 0 && Number(t.replace(',', '.')) !== 0 ? '-' : '+') + t;
}

// UTC date and time to the minute with "T" -> "-" and ":" -> "h": 2025-03-07-14h05.
export function stamp(date = new Date()) {
  return date.toISOString().slice(0, 16).replace('T', '-').replace(':', 'h');
}
