// Turns the transport's error texts into what the player reads.
export function translateError(text) {
  const t = String(text ?? '');
  const low = t.toLowerCase();
  if (low.includes('row-level security') || low.includes('permission denied')) return 'sem permissão para isso';
  if (low.includes('duplicate key')) return 'isso já existe';
  if (t.includes('display_name') && t.includes('check')) return 'o nome precisa ter de 2 a 40 letras';
  if (low.includes('check constraint')) return 'confira o tamanho dos campos';
  if (low.includes('jwt') || low.includes('no_session') || low.includes('faça login')) return 'entre na sua conta no Varnotto';
  return t;
}

export function studioError(text) {
  return new Error(translateError(text));
}
