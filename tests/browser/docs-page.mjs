// The documentation page in headless Chromium: it renders the document with its eight tags and
// every schema resolved, "Try it out" of GET /api/projects shows the live answer, signing in
// from the page works (the page is on the service's own origin, which the sign-in routes
// accept), and the console shows no error.
//
// The page loads its three viewer files from the CDN with integrity checks; they are answered
// from the pinned package (see routeDocsPage), and the viewer must render with the checks on.
import { Checks, devOrigin, launch, need, routeDocsPage, tryOperation } from './browser.mjs';

const base = need('QUILLON_BASE').replace(/\/+$/, '');
const wantTags = [
  'Auth', 'Users', 'Projects', 'Stack items', 'Categories', 'Documents', 'Media', 'Ops',
];

const checks = new Checks('docs-page');
const browser = await launch();
try {
  const context = await browser.newContext();
  const { assets, proxied, refused } = await routeDocsPage(context, base);
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  // Every console error fails the check: a refused viewer file shows only there, and so does
  // the viewer's resolver giving up on a schema (a reference loop overflows its stack).
  const consoleErrors = [];
  page.on('console', (m) => {
    if (m.type() === 'error') consoleErrors.push(m.text());
  });

  await page.goto(devOrigin + '/swagger');
  await page.waitForSelector('h3.opblock-tag', { timeout: 20000 });

  checks.expect((await page.title()) === 'Quillon API — Swagger UI', 'page title', await page.title());
  checks.expect(
    JSON.stringify(assets.sort()) ===
      JSON.stringify(['swagger-ui-bundle.js', 'swagger-ui-standalone-preset.js', 'swagger-ui.css']),
    'viewer assets 5.17.14 loaded from the CDN path', assets);
  const pinned = await page.$$eval('link[rel=stylesheet], script[src]', (els) => els.map((e) => ({
    src: e.getAttribute('href') || e.getAttribute('src'),
    sha384: /^sha384-[A-Za-z0-9+/]{64}$/.test(e.getAttribute('integrity') || ''),
    crossorigin: e.getAttribute('crossorigin'),
  })));
  checks.expect(pinned.length === 3 && pinned.every((p) => p.sha384 && p.crossorigin === 'anonymous'),
    'each viewer file carries a SHA-384 digest and is fetched anonymously', pinned);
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

  const { op, code } = await tryOperation(page, 'Projects-listProjects');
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

  const { code: loginCode } = await tryOperation(page, 'Auth-login', {
    email: need('ADMIN_EMAIL'), password: need('ADMIN_PASSWORD'),
  });
  checks.expect(loginCode === '200', 'sign-in from the page on the service origin', loginCode);
  checks.expect(proxied.includes('POST /api/auth/login'), 'the sign-in reached the service',
    proxied);

  // Every schema resolved: the viewer labels a field whose $ref it could not follow `any`.
  // The schema list shows each schema's fields, with their types, as the page opens.
  const unresolved = await page.$$eval(
    'section.models .json-schema-2020-12__attribute--primary',
    (labels) => labels.filter((l) => /\bany\b/.test(l.textContent)).map((l) => {
      const head = l.closest('.json-schema-2020-12-head');
      return `${head?.querySelector('.json-schema-2020-12__title')?.textContent}: ${l.textContent}`;
    }));
  const typed = await page.locator('section.models .json-schema-2020-12__attribute--primary').count();
  checks.expect(typed > 100, 'the schema list shows the fields with their types', typed);
  checks.expect(unresolved.length === 0, 'every model field has a type', unresolved);

  checks.expect(refused.length === 0, 'no request left the machine', refused);
  checks.expect(pageErrors.length === 0, 'no script errors', pageErrors);
  checks.expect(consoleErrors.length === 0, 'no console errors', consoleErrors);
} catch (e) {
  checks.expect(false, 'page check threw', String(e));
} finally {
  await browser.close();
}
checks.done();
