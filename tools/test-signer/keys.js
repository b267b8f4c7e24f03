// Test-only Ed25519 signing with the key pairs in tests/keys/test-keys.json.
// Node's crypto is an implementation independent of the libsodium the host uses.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const keys = JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'tests', 'keys', 'test-keys.json'), 'utf8'));

// PKCS#8 prefix for a raw 32-byte Ed25519 seed.
const PKCS8_PREFIX = Buffer.from('302e020100300506032b657004220420', 'hex');

function privateKey(name) {
  const pair = keys[name];
  if (!pair) throw new Error(`unknown test key ${name}`);
  return crypto.createPrivateKey({ key: Buffer.concat([PKCS8_PREFIX, Buffer.from(pair.seedHex, 'hex')]), format: 'der', type: 'pkcs8' });
}

// Detached Ed25519 signature (64 bytes) over `message` (Buffer or string).
function sign(name, message) {
  return crypto.sign(null, Buffer.isBuffer(message) ? message : Buffer.from(message, 'utf8'), privateKey(name));
}

function base64url(buf) {
  return Buffer.from(buf).toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

module.exports = { keys, sign, base64url, publicKeyHex: (name) => keys[name].publicKeyHex };
