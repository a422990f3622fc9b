#!/usr/bin/env node
// Starts the local S3-compatible store on loopback.
// Usage: node launch.js <port> <data-dir>
// The store accepts requests signed with its fixed local pair S3RVER/S3RVER and checks
// SigV4 signatures, so a client that signs wrongly fails here as it would against a real store.
'use strict';

const path = require('node:path');
const { parseAsync } = require('@20minutes/s3rver/lib/cli.js');

function usage(message) {
  console.error(`launch.js: ${message}`);
  console.error('usage: node launch.js <port> <data-dir>');
  process.exit(2);
}

const [port, dir] = process.argv.slice(2);
if (!port || !dir) usage('missing arguments');
if (!/^[0-9]+$/.test(port) || Number(port) < 1 || Number(port) > 65535) {
  usage(`invalid port ${JSON.stringify(port)}`);
}

// parseAsync skips the first two entries, as it would for process.argv.
const argv = [
  process.argv[0],
  __filename,
  '--address', '127.0.0.1',
  '--port', port,
  '--directory', path.resolve(dir),
];

parseAsync(argv).catch((err) => {
  console.error(`launch.js: ${err && err.stack ? err.stack : err}`);
  process.exit(1);
});
