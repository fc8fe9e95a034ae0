// The peers' one scenario format, read in JavaScript:
//   <verb|*> <action> [argument text] [@<text>]
// "#" starts a comment; "@" applies a rule only when an argument contains
// <text> (from the first " @" to the end of the line).
export function parseScenario(text) {
  const rules = [];
  for (let line of String(text).split('\n')) {
    const hash = line.indexOf('#');
    if (hash >= 0) line = line.slice(0, hash);
    let when = '';
    const at = line.indexOf(' @');
    if (at >= 0) { when = line.slice(at + 2).trim(); line = line.slice(0, at); }
    const words = line.trim().split(/\s+/).filter(Boolean);
    if (words.length < 2) continue;
    rules.push({ verb: words[0], action: words[1], arg: words.slice(2).join(' '), when });
  }
  return rules;
}

// The rules that apply to a run of `verb` with these arguments, in file order.
export function applying(rules, verb, args) {
  return rules.filter((r) => (r.verb === '*' || r.verb === verb) && (!r.when || args.some((a) => a.includes(r.when))));
}
