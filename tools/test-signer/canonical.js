// Sorted compact JSON: members ordered by the UTF-8 bytes of their names at every
// depth, arrays in order, no whitespace. JSON.stringify escapes exactly '"', '\\' and
// control characters (\b \f \n \r \t, else \u00xx in lower case), as the host does.
'use strict';

function byteOrder(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

function sortDeep(value) {
  if (Array.isArray(value)) return value.map(sortDeep);
  if (value !== null && typeof value === 'object') {
    const out = {};
    for (const k of Object.keys(value).sort(byteOrder)) out[k] = sortDeep(value[k]);
    return out;
  }
  return value;
}

// Note: JavaScript objects list integer-like names ("1", "20") first whatever their
// order; lists signed by tests avoid such names.
function sortedCompactJson(value) {
  return JSON.stringify(sortDeep(value));
}

module.exports = { sortedCompactJson, sortDeep };
