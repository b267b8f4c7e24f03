#!/usr/bin/env node
// Test signer CLI. Reads a JSON input (standard input, or --input FILE) and writes the
// result to standard output. Test keys come from tests/keys/test-keys.json.
//
//   node sign.js capability [--key NAME]    input: claims object, or {"claims"|"claimsText",
//                                           "header"|"headerText", "key"}  -> token text
//   node sign.js viewer [--key NAME]        same input, for viewer claims   -> token text
//   node sign.js token [--key NAME]         same input, any claims          -> token text
//   node sign.js revocations [--key NAME] [--form sorted|pretty|insertion]
//                                           input: list object without "sig"
//                                           ("kid" defaults to "rpc-cap")  -> list JSON text
//   node sign.js batch                      input: [{"command", "input", "key"?, "form"?}]
//                                           -> JSON array of the outputs (one node start
//                                              for many fixtures)
//
// New commands register in COMMANDS: name -> function (input, opts) returning a string.
'use strict';
const fs = require('fs');
const { mintToken, signRevocations } = require('./tokens');

const COMMANDS = {
  capability: (input, opts) => mintToken(input, opts),
  viewer: (input, opts) => mintToken(input, opts),
  token: (input, opts) => mintToken(input, opts),
  revocations: (input, opts) => signRevocations(input, opts),
};

COMMANDS.batch = (input) => {
  if (!Array.isArray(input)) throw new Error('batch input must be an array');
  return JSON.stringify(input.map((item) => {
    const fn = COMMANDS[item.command];
    if (!fn || item.command === 'batch') throw new Error(`unknown command ${item.command}`);
    return fn(item.input, { key: item.key, form: item.form });
  }));
};

function main(argv) {
  const [command, ...rest] = argv;
  const opts = {};
  for (let i = 0; i < rest.length; i += 2) {
    const name = rest[i].replace(/^--/, '');
    if (rest[i + 1] === undefined) throw new Error(`missing value for ${rest[i]}`);
    opts[name] = rest[i + 1];
  }
  const fn = COMMANDS[command];
  if (!fn) {
    process.stderr.write(`usage: sign.js <${Object.keys(COMMANDS).join('|')}> [--key NAME] [--form F] [--input FILE]\n`);
    process.exit(2);
  }
  const text = fs.readFileSync(opts.input || 0, 'utf8');
  process.stdout.write(fn(JSON.parse(text), opts));
}

if (require.main === module) {
  try {
    main(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`sign.js: ${e.message}\n`);
    process.exit(1);
  }
}

module.exports = { COMMANDS };
