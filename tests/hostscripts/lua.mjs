// JS values as Lua table constructors, so scenarios and manifests stay readable in the tests.
export function toLua(v) {
  if (v === null || v === undefined) return 'nil';
  if (typeof v === 'boolean' || typeof v === 'number') return String(v);
  if (typeof v === 'string') return JSON.stringify(v).replace(/\\u([0-9a-f]{4})/gi, (_, h) => String.fromCharCode(parseInt(h, 16)));
  if (Array.isArray(v)) return '{' + v.map(toLua).join(', ') + '}';
  return '{' + Object.entries(v).map(([k, x]) => `[${JSON.stringify(k)}] = ${toLua(x)}`).join(', ') + '}';
}
