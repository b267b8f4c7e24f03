// Test-only signer for plugin manifests, with its own canonical JSON writer.
// The writer is kept independent of the host's: JavaScript's own number-to-string
// conversion and string sort (UTF-16 code units) give the canonical forms.
//
//   node manifest.js sign [keyName] < manifest.json   -> signed manifest JSON
//   node manifest.js payload < manifest.json          -> the signed message (v=3\n + canonical)
//   node manifest.js canonical < values.json          -> one canonical text per element of the array
'use strict';
const fs = require('fs');
const { sign } = require('./keys');

function quote(s) {
  let out = '"';
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c === 0x22) out += '\\"';
    else if (c === 0x5c) out += '\\\\';
    else if (c === 0x08) out += '\\b';
    else if (c === 0x0c) out += '\\f';
    else if (c === 0x0a) out += '\\n';
    else if (c === 0x0d) out += '\\r';
    else if (c === 0x09) out += '\\t';
    else if (c < 0x20 || c >= 0x7f) out += '\\u' + c.toString(16).padStart(4, '0');
    else out += s[i];
  }
  return out + '"';
}

function canonical(v) {
  if (v === null) return 'null';
  if (typeof v === 'boolean') return v ? 'true' : 'false';
  if (typeof v === 'number') {
    if (!Number.isFinite(v)) throw new Error('invalid manifest number');
    return String(v);
  }
  if (typeof v === 'string') return quote(v);
  if (Array.isArray(v)) return '[' + v.map(canonical).join(',') + ']';
  const keys = Object.keys(v).sort();
  return '{' + keys.map((k) => quote(k) + ':' + canonical(v[k])).join(',') + '}';
}

const TEXT = ['id', 'name', 'version', 'minAppVersion', 'runtime', 'entry', 'sandbox', 'sha256', 'author', 'homepage', 'description'];
const REQUIRED = new Set(['id', 'name', 'version', 'minAppVersion', 'runtime', 'entry', 'sandbox']);
const ARRAYS = ['extensions', 'mimeHints', 'capabilities'];
const OPAQUE = ['permissions', 'realtime', 'platforms', 'launch', 'settings'];

function normalize(m) {
  const out = {};
  for (const f of TEXT) {
    if (m[f] === undefined) {
      if (REQUIRED.has(f)) throw new Error('missing manifest field ' + f);
      out[f] = '';
    } else out[f] = m[f];
  }
  for (const f of ARRAYS) out[f] = m[f] === undefined && f === 'mimeHints' ? [] : m[f];
  out.sigVersion = 3;
  out.contractVersion = 2;
  for (const f of OPAQUE) if (m[f] !== undefined) out[f] = m[f];
  return out;
}

function signingPayload(manifest) {
  return 'v=3\n' + canonical(normalize(manifest));
}

function signManifest(manifest, keyName = 'packageSigning') {
  const m = Object.assign({}, manifest);
  delete m.signature;
  if (m.sigVersion === undefined) m.sigVersion = 3;
  m.signature = sign(keyName, Buffer.from(signingPayload(m), 'utf8')).toString('base64');
  return m;
}

module.exports = { canonical, normalize, signingPayload, signManifest };

if (require.main === module) {
  const input = JSON.parse(fs.readFileSync(0, 'utf8'));
  const mode = process.argv[2];
  if (mode === 'sign') process.stdout.write(JSON.stringify(signManifest(input, process.argv[3] || 'packageSigning')));
  else if (mode === 'payload') process.stdout.write(signingPayload(input));
  else if (mode === 'canonical') process.stdout.write(input.map(canonical).join('\n') + '\n');
  else {
    process.stderr.write('usage: manifest.js sign [key] | payload | canonical\n');
    process.exit(2);
  }
}
