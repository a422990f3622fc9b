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

// Answers a request for a viewer asset from the package; returns the file name served. The page
// loads its assets with crossorigin="anonymous", so the answer carries the CORS header a CDN
// sends. The file named `alter` is served with one letter of its first comment flipped in case:
// harmless to the code, fatal to its digest.
export async function serveViewerAsset(route, alter) {
  const name = route.request().url().slice(viewerCdn.length).split('?')[0];
  if (name.includes('/') || name.includes('..')) {
    await route.abort();
    return null;
  }
  const body = await readFile(path.join(viewerDir, name));
  if (name === alter) {
    const start = body.indexOf('/*');
    const end = body.indexOf('*/', start);
    let at = start;
    while (at >= 0 && at < end && !/[A-Za-z]/.test(String.fromCharCode(body[at]))) at++;
    if (start < 0 || at >= end) throw new Error(`${name} has no comment letter to alter`);
    body[at] ^= 0x20;
  }
  await route.fulfill({
    status: 200,
    body,
    headers: {
      'content-type': types[path.extname(name)] || 'application/octet-stream',
      'access-control-allow-origin': '*',
    },
  });
  return name;
}

// The origin the documentation page is opened from, that of a service on its default port; the
// document's server entry is relative, so "Try it out" calls go there too. Requests to it are
// carried to the service under test at `base`, with their Host as a proxy that keeps it passes
// it on, so page, document and calls stay same-origin while the service runs on a free port; the CDN is answered from the package (with `alter` as serveViewerAsset takes it) and
// every other request is refused. Returns the lists of assets served, requests carried and
// requests refused.
export const devOrigin = 'http://localhost:8080';

export async function routeDocsPage(context, base, alter) {
  const seen = { assets: [], proxied: [], refused: [] };
  await context.route('**/*', async (route) => {
    const url = route.request().url();
    if (url.startsWith(viewerCdn)) {
      seen.assets.push(await serveViewerAsset(route, alter));
    } else if (url.startsWith(devOrigin + '/')) {
      seen.proxied.push(`${route.request().method()} ${url.slice(devOrigin.length)}`);
      const headers = { ...route.request().headers(), host: new URL(devOrigin).host };
      const response = await route.fetch({ url: base + url.slice(devOrigin.length), headers });
      await route.fulfill({ response });
    } else {
      seen.refused.push(url);
      await route.abort();
    }
  });
  return seen;
}

// Runs an operation with "Try it out" on the documentation page, with `body` (an object) as its
// JSON body when given; returns the operation's block and the live answer's status text.
export async function tryOperation(page, operation, body) {
  const op = page.locator(`#operations-${operation}`);
  await op.locator('.opblock-summary').first().click();
  const tryOut = op.locator('button.try-out__btn', { hasText: 'Try it out' });
  if (await tryOut.count()) await tryOut.click();
  if (body !== undefined) {
    await op.locator('textarea.body-param__text').fill(JSON.stringify(body));
  }
  await op.locator('button.execute').click();
  const status = op.locator('.live-responses-table tbody .response-col_status').first();
  await status.waitFor({ timeout: 15000 });
  return { op, code: (await status.textContent()).trim().split(/\s+/)[0] };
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
