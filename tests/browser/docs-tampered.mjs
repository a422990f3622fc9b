// The documentation page refuses a viewer file that is not byte for byte the pinned one. Each of
// the three files in turn is served with one byte altered (in a comment, so the code itself
// would still run): the browser reports the failed integrity check for that file and leaves it
// out; without either script the viewer does not render, without the style sheet it renders
// unstyled.
import { Checks, devOrigin, launch, need, routeDocsPage } from './browser.mjs';

const base = need('QUILLON_BASE').replace(/\/+$/, '');

const checks = new Checks('docs-tampered');
const browser = await launch();
try {
  for (const name of ['swagger-ui-bundle.js', 'swagger-ui-standalone-preset.js', 'swagger-ui.css']) {
    const context = await browser.newContext();
    const { assets } = await routeDocsPage(context, base, name);
    const page = await context.newPage();
    const consoleErrors = [];
    page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });

    // Without either script the page's start-up script fails at once; otherwise the viewer
    // renders its tags.
    const failed = page.waitForEvent('pageerror', { timeout: 20000 }).then(String, () => null);
    await page.goto(devOrigin + '/swagger', { waitUntil: 'load' });
    const outcome = await Promise.race([
      failed,
      page.waitForSelector('h3.opblock-tag', { timeout: 20000 }).then(() => 'rendered', () => null),
    ]);
    const rendered = outcome === 'rendered' || (await page.locator('h3.opblock-tag').count()) > 0;
    checks.expect(assets.includes(name), `${name} was requested`, assets);
    checks.expect(consoleErrors.some((t) => t.includes('integrity') && t.includes(name)),
      `the altered ${name} is refused for its digest`, consoleErrors);
    if (name.endsWith('.js')) {
      checks.expect(!rendered, `the viewer does not render without ${name}`);
    } else {
      const sheet = await page.$eval('link[rel=stylesheet]', (l) => l.sheet !== null);
      checks.expect(rendered && !sheet, 'the viewer renders without the refused style sheet',
        { rendered, sheet });
    }
    await context.close();
  }
} catch (e) {
  checks.expect(false, 'tampered page check threw', String(e));
} finally {
  await browser.close();
}
checks.done();
