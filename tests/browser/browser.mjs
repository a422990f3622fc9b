// What the browser checks share: launching the system's Chromium, and serving the viewer's
// files from the pinned npm package in place of the CDN, since tests run without internet.
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import path from 'node:path';
import { chromium } from 'playwright-core';

const require = createRequire(import.meta.url);
const viewerDir = path.dirname(require.resolve('swagger-ui-dist/package.json'));

// The page's asset URLs name this version; the package pinned in package.json is the same.
export const viewerCdn = 'https://unpkg.com/swagger-ui-dist@5.17.14/';

const types = { '.js': 'text/javascript', '.css': 'text/css', '.map': 'application/json' };

export async function launch() {
  const args = [];
  // Chromium's sandbox refuses to start as root, as test machines run.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args,
  });
}

// Answers a request for a viewer asset from the package; returns the file name served.
export async function serveViewerAsset(route) {
  const name = route.request().url().slice(viewerCdn.length).split('?')[0];
  if (name.includes('/') || name.includes('..')) {
    await route.abort();
    return null;
  }
  const body = await readFile(path.join(viewerDir, name));
  await route.fulfill({
    status: 200,
    body,
    headers: { 'content-type': types[path.extname(name)] || 'application/octet-stream' },
  });
  return name;
}

// Collects failed checks; `done` prints them and sets the exit status.
export class Checks {
  constructor(name) {
    this.name = name;
    this.failures = [];
  }
  expect(ok, what, detail) {
    if (!ok) this.failures.push(detail === undefined ? what : `${what}: ${JSON.stringify(detail)}`);
  }
  done() {
    for (const f of this.failures) console.log(`FAIL ${this.name}: ${f}`);
    if (this.failures.length === 0) console.log(`OK ${this.name}`);
    process.exitCode = this.failures.length === 0 ? 0 : 1;
  }
}

export function need(name) {
  const v = process.env[name];
  if (!v) {
    console.error(`${name} is not set`);
    process.exit(2);
  }
  return v;
}
