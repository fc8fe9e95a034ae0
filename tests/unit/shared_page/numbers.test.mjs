// Numbers as the pages write them, from ui/shared/numbers.js, and as the
// light studio writes them (orlumen/src/util/format.js): one rule for both.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { NUMBERS, readUi } from '../../support/ui.mjs';
import { fixed } from '../../../orlumen/src/util/format.js';

const ctx = vm.createContext({});
vm.runInContext(readUi(NUMBERS) + '\nthis.n = { decimalText, decimalUpTo };', ctx);
const { decimalText, decimalUpTo } = ctx.n;

test('a decimal comma, a fixed count of decimals, no grouping of thousands, no sign on a zero', () => {
  const rows = [
    // value, places, with `places` decimals, with at most `places`
    [6.4, 1, '6,4', '6,4'],
    [29.97002997, 3, '29,970', '29,97'],
    [0.2, 3, '0,200', '0,2'],
    [13.75, 1, '13,8', '13,8'],
    [1.25, 1, '1,3', '1,3'],
    [25, 3, '25,000', '25'],
    [100, 3, '100,000', '100'],
    [0, 2, '0,00', '0'],
    [7, 0, '7', '7'],
    [150.4, 0, '150', '150'],
    [2.5, 0, '3', '3'],
    [-3, 1, '-3,0', '-3'],
    [-1.25, 1, '-1,3', '-1,3'],
    [-0.04, 1, '0,0', '0'],
    [-0.0004, 3, '0,000', '0'],
    [-0, 2, '0,00', '0'],
    [12345.678, 2, '12345,68', '12345,68'],
    [1500000, 1, '1500000,0', '1500000'],
    ['2.5', 1, '2,5', '2,5'],
  ];
  for (const [v, places, text, upTo] of rows) {
    const what = `${v} with ${places}`;
    assert.equal(decimalText(v, places), text, what);
    assert.equal(decimalUpTo(v, places), upTo, what);
    assert.equal(fixed(v, places), text, `the light studio's ${what}`);
  }
});
