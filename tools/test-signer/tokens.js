// Test-only minting of capability tokens, viewer tokens and signed revocation lists.
'use strict';
const { sign, base64url } = require('./keys');
const { sortedCompactJson, sortDeep } = require('./canonical');

const DEFAULT_HEADER = { alg: 'EdDSA', kid: 'rpc-cap', typ: 'kvn-cap+jwt' };

function segment(value, rawText) {
  if (rawText !== undefined) return base64url(Buffer.from(rawText, 'utf8'));
  return base64url(Buffer.from(JSON.stringify(value), 'utf8'));
}

// Builds "<header>.<claims>.<signature>".
// `input` is the claims object itself, or, when it has "claims" or "claimsText", a
// wrapper:
//   claims      object (or claimsText: raw text, for malformed JSON)
//   header      any JSON value replacing the standard header (or headerText: raw text)
//   key         test key name
// The key is opts.key, else the wrapper's "key", else "issuer".
function mintToken(input, opts = {}) {
  const wrapped = input !== null && typeof input === 'object' && ('claims' in input || 'claimsText' in input);
  const w = wrapped ? input : { claims: input };
  const head = segment(w.header !== undefined ? w.header : DEFAULT_HEADER, w.headerText);
  const body = segment(w.claims, w.claimsText);
  const signed = `${head}.${body}`;
  const sig = sign(opts.key || w.key || 'issuer', Buffer.from(signed, 'ascii'));
  return `${signed}.${base64url(sig)}`;
}

// Signs a revocation list object (without "sig") and returns its JSON text with "sig".
//   form: "sorted" (the correct signed form), "pretty" (sorted, indented) or "insertion"
//   (compact, members in the order given) — the last two for negative tests.
function signRevocations(list, opts = {}) {
  const body = Object.assign({}, list);
  delete body.sig;
  if (body.kid === undefined) body.kid = 'rpc-cap';
  let signedText;
  switch (opts.form || 'sorted') {
    case 'sorted': signedText = sortedCompactJson(body); break;
    case 'pretty': signedText = JSON.stringify(sortDeep(body), null, 2); break;
    case 'insertion': signedText = JSON.stringify(body); break;
    default: throw new Error(`unknown form ${opts.form}`);
  }
  const sig = base64url(sign(opts.key || 'issuer', Buffer.from(signedText, 'utf8')));
  return JSON.stringify(Object.assign({}, body, { sig }));
}

module.exports = { DEFAULT_HEADER, mintToken, signRevocations };
