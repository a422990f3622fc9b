// scripts/docs-offline's server in headless Chromium with every request off the machine refused:
// the page renders the document from the pinned viewer (its digests hold), and "Try it out" of
// GET /api/projects reaches the service through it.
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { Checks, launch, need, tryOperation } from './browser.mjs';

const base = need('QUILLON_BASE').replace(/\/+$/, '');
const port = need('FRONT_PORT');
const server = fileURLToPath(new URL('../../tools/docs-offline/serve.mjs', import.meta.url));

const checks = new Checks('docs-offline');
const child = spawn(process.execPath, [server, base, port], { stdio: ['ignore', 'pipe', 'inherit'] });
const browser = await launch();
try {
  await new Promise((resolve, reject) => {
    child.stdout.once('data', resolve);
    child.once('exit', (code) => reject(new Error(`serve.mjs exited with ${code}`)));
  });
  const origin = `http://localhost:${port}`;
  const context = await browser.newContext();
  const refused = [];
  await context.route('**/*', async (route) => {
    if (route.request().url().startsWith(origin + '/')) return route.continue();
    refused.push(route.request().url());
    return route.abort();
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  await page.goto(origin + '/swagger');
  await page.waitForSelector('h3.opblock-tag', { timeout: 20000 });
  const tags = await page.locator('h3.opblock-tag').count();
  checks.expect(tags === 8, 'the eight tags render', tags);

  const { code } = await tryOperation(page, 'Projects-listProjects');
  checks.expect(code === '200', 'live status of GET /api/projects through the server', code);
  checks.expect(refused.length === 0, 'nothing requested off the machine', refused);
  checks.expect(errors.length === 0, 'no console errors', errors);
} catch (e) {
  checks.expect(false, 'offline page check threw', String(e));
} finally {
  await browser.close();
  child.kill();
}
checks.done();
