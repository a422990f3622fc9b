// The documentation page in headless Chromium: it renders the document with its eight tags, and
// "Try it out" of GET /api/projects shows the live answer.
//
// The document's server entry is the local development origin. The browser opens the page on
// that origin, and every request to it is carried to the service under test (QUILLON_BASE), so
// page, document and calls stay same-origin as in development while the service runs on a free
// port. Requests to the CDN are answered from the pinned viewer package; any other request is
// refused and fails the check.
import { Checks, launch, need, serveViewerAsset, viewerCdn } from './browser.mjs';

const base = need('QUILLON_BASE').replace(/\/+$/, '');
const devOrigin = 'http://localhost:8080';
const wantTags = [
  'Auth', 'Users', 'Projects', 'Stack items', 'Categories', 'Documents', 'Media', 'Ops',
];

const checks = new Checks('docs-page');
const browser = await launch();
try {
  const context = await browser.newContext();
  const assets = [];
  const proxied = [];
  const refused = [];
  await context.route('**/*', async (route) => {
    const url = route.request().url();
    if (url.startsWith(viewerCdn)) {
      assets.push(await serveViewerAsset(route));
    } else if (url.startsWith(devOrigin + '/')) {
      proxied.push(`${route.request().method()} ${url.slice(devOrigin.length)}`);
      const response = await route.fetch({ url: base + url.slice(devOrigin.length) });
      await route.fulfill({ response });
    } else {
      refused.push(url);
      await route.abort();
    }
  });
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));

  await page.goto(devOrigin + '/swagger');
  await page.waitForSelector('h3.opblock-tag', { timeout: 20000 });

  checks.expect((await page.title()) === 'Quillon API — Swagger UI', 'page title', await page.title());
  checks.expect(
    JSON.stringify(assets.sort()) ===
      JSON.stringify(['swagger-ui-bundle.js', 'swagger-ui-standalone-preset.js', 'swagger-ui.css']),
    'viewer assets 5.17.14 loaded from the CDN path', assets);
  const tags = await page.$$eval('h3.opblock-tag', (els) => els.map((e) => e.dataset.tag));
  checks.expect(JSON.stringify(tags) === JSON.stringify(wantTags), 'tags in order', tags);
  const title = await page.textContent('.info .title');
  checks.expect(/Quillon API/.test(title || '') && /2\.0\.0/.test(title || ''), 'info title', title);
  checks.expect(!(await page.isVisible('.topbar')), 'top bar hidden');
  // Operations are listed per tag but not expanded.
  checks.expect((await page.locator('.opblock.is-open').count()) === 0, 'operations collapsed');
  const credentials = await page.evaluate(
    () => window.ui.getConfigs().requestInterceptor({ url: '/x', headers: {} }).credentials);
  checks.expect(credentials === 'include', 'request interceptor includes credentials', credentials);

  const op = page.locator('#operations-Projects-listProjects');
  await op.locator('.opblock-summary').first().click();
  const tryOut = op.locator('button.try-out__btn', { hasText: 'Try it out' });
  if (await tryOut.count()) await tryOut.click();
  await op.locator('button.execute').click();
  const status = op.locator('.live-responses-table tbody .response-col_status').first();
  await status.waitFor({ timeout: 15000 });
  const code = (await status.textContent()).trim().split(/\s+/)[0];
  checks.expect(code === '200', 'live status of GET /api/projects', code);
  const body = await op.locator('.live-responses-table tbody .response-col_description pre').first()
    .textContent();
  let parsed = null;
  try {
    parsed = JSON.parse(body);
  } catch {
    // reported below
  }
  checks.expect(parsed && Array.isArray(parsed.items) && typeof parsed.length === 'number',
    'live body is a ProjectsResponse', body);
  checks.expect(proxied.includes('GET /api/projects'), 'the call reached the service', proxied);
  checks.expect(refused.length === 0, 'no request left the machine', refused);
  checks.expect(pageErrors.length === 0, 'no script errors', pageErrors);
} catch (e) {
  checks.expect(false, 'page check threw', String(e));
} finally {
  await browser.close();
}
checks.done();
