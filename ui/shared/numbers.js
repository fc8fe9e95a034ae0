// Numbers as the pages write them for the user: a decimal comma, thousands
// not grouped (29,97 fps; 1500,5 MB). Not for what goes into a number input,
// a style, a file or a command, which keep the point. Needs nothing: the
// node tests load it beside a page's files.

// `places` decimals: decimalText(1.25, 1) is "1,3", decimalText(2, 2) "2,00".
// A value that rounds to zero has no sign ("0,0", never "-0,0").
function decimalText(v, places) {
  var s = Number(v).toFixed(places);
  if (/^-0(\.0*)?$/.test(s)) s = s.slice(1);
  return s.replace('.', ',');
}

// At most `places` decimals, without the zeros that end them: 29.97002997
// is "29,97", 0.5 "0,5", 25 "25".
function decimalUpTo(v, places) {
  var s = decimalText(v, places);
  return s.indexOf(',') < 0 ? s : s.replace(/,?0+$/, '');
}
