// Uploaded files in headless Chromium, with an administrator signed in on the service's origin
// (the refresh cookie is in the browser). An uploaded HTML page or SVG drawing, opened directly,
// must not run its script: the script would renew the tokens through the cookie and use them,
// and says so in the page title when it gets that far. The page must still show its inline
// styles and its images, an SVG must still show as an <img>, and a PDF must still open in the
// browser's viewer.
import { Checks, launch, need } from './browser.mjs';

const base = need('QUILLON_BASE').replace(/\/+$/, '');
const email = need('ADMIN_EMAIL');
const password = need('ADMIN_PASSWORD');

// What a hostile upload would do with the cookie: renew, then read the profile as the admin.
const steal = `fetch("/api/auth/access-token", { method: "POST", credentials: "include" })
  .then((r) => r.json())
  .then((t) => fetch("/api/users/profile", { headers: { Authorization: "Bearer " + t.accessToken } }))
  .then((r) => r.json())
  .then((u) => { document.title = "took the tokens of " + u.email; })
  .catch((e) => { document.title = "refused: " + e; });`;

const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="24" height="16" viewBox="0 0 24 16">
<title>icon</title><rect width="24" height="16" fill="rgb(0, 128, 0)"/>
<script>document.title = "script ran"; ${steal}</script></svg>`;

// A 1x1 PNG, embedded the way exported certificates often carry their pictures.
const dot = 'data:image/png;base64,' +
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';

function page(iconUrl) {
  return `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>certificate</title>
<style>body { background: rgb(10, 20, 30); }</style></head>
<body><h1 style="color: rgb(200, 100, 50)">Certificate</h1>
<img id="icon" src="${iconUrl}" alt="icon"><img id="dot" src="${dot}" alt="">
<script>document.title = "script ran"; ${steal}</script>
</body></html>`;
}

// One blank page: the smallest PDF with a correct cross-reference table.
function pdf() {
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>',
  ];
  let out = '%PDF-1.4\n';
  const offsets = objects.map((o, i) => {
    const at = out.length;
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
    return at;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const at of offsets) out += `${String(at).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return out;
}

const checks = new Checks('uploads');
const browser = await launch();
try {
  const context = await browser.newContext();
  const requests = [];
  context.on('request', (r) => requests.push(`${r.method()} ${r.url()}`));

  // Signing in through the context's own client leaves the refresh cookie in the browser.
  const login = await context.request.post(`${base}/api/auth/login`, { data: { email, password } });
  checks.expect(login.status() === 200, 'sign-in', login.status());
  const token = (await login.json()).accessToken;
  const cookie = (await context.cookies(base)).find((c) => c.name === 'refreshToken');
  checks.expect(cookie && cookie.path === '/', 'refresh cookie held for the whole origin', cookie);

  const upload = async (folder, name, mimeType, content) => {
    const res = await context.request.post(`${base}/api/media/upload?folder=${folder}`, {
      headers: { Authorization: `Bearer ${token}` },
      multipart: { file: { name, mimeType, buffer: Buffer.from(content) } },
    });
    if (res.status() !== 201) throw new Error(`upload of ${name}: ${res.status()} ${await res.text()}`);
    return (await res.json())[0].url;
  };
  const svgUrl = await upload('icon', 'badge.svg', 'image/svg+xml', svg);
  const htmlUrl = await upload('documents', 'certificate.html', 'text/html', page(svgUrl));
  const pdfUrl = await upload('documents', 'certificate.pdf', 'application/pdf', pdf());

  // Opens `url` in a new tab and gives its script time to finish, which takes a few
  // milliseconds when it runs; returns the tab, the navigation's answer and the final title.
  const open = async (url) => {
    const tab = await context.newPage();
    const response = await tab.goto(base + url, { waitUntil: 'load' });
    const first = await tab.title();
    let title = first;
    for (let i = 0; i < 20 && title === first; i++) {
      await tab.waitForTimeout(100);
      title = await tab.title();
    }
    return { tab, response, title };
  };

  const html = await open(htmlUrl);
  checks.expect(html.title === 'certificate', 'the uploaded page ran no script', html.title);
  // allHeaders: headers() leaves out security headers such as the policy.
  const htmlHeaders = await html.response.allHeaders();
  checks.expect(/\bsandbox\b/.test(htmlHeaders['content-security-policy'] || ''),
    'the uploaded page is sandboxed', htmlHeaders);
  const shown = await html.tab.evaluate(() => ({
    background: getComputedStyle(document.body).backgroundColor,
    heading: getComputedStyle(document.querySelector('h1')).color,
    icon: document.getElementById('icon').naturalWidth,
    dot: document.getElementById('dot').naturalWidth,
  }));
  checks.expect(shown.background === 'rgb(10, 20, 30)' && shown.heading === 'rgb(200, 100, 50)',
    'the page keeps its inline styles', shown);
  checks.expect(shown.icon === 24 && shown.dot === 1, 'the page shows its images', shown);

  const drawing = await open(svgUrl);
  checks.expect(drawing.title === 'icon', 'the uploaded drawing ran no script', drawing.title);
  const svgHeaders = await drawing.response.allHeaders();
  checks.expect(/\bsandbox\b/.test(svgHeaders['content-security-policy'] || ''),
    'the uploaded drawing is sandboxed', svgHeaders);

  const picture = await context.newPage();
  await picture.setContent(`<img src="${base + svgUrl}">`, { waitUntil: 'load' });
  const width = await picture.evaluate(() => document.images[0].naturalWidth);
  checks.expect(width === 24, 'the drawing shows as an image', width);

  // The viewer is an extension frame; once it has laid out the document, its content frame
  // holds a sizer as large as the pages.
  const doc = await context.newPage();
  const answer = await (await doc.goto(base + pdfUrl)).allHeaders();
  checks.expect(answer['content-type'] === 'application/pdf', 'PDF answer type', answer);
  checks.expect(!answer['content-security-policy'], 'PDF without a policy', answer);
  let laidOut = 0;
  for (let i = 0; i < 50 && laidOut === 0; i++) {
    for (const f of doc.frames().filter((fr) => fr !== doc.mainFrame())) {
      const w = await f.evaluate(() => {
        const s = document.getElementById('sizer');
        return s ? s.getBoundingClientRect().width : 0;
      }).catch(() => 0);
      laidOut = Math.max(laidOut, w);
    }
    if (laidOut === 0) await doc.waitForTimeout(100);
  }
  const viewer = doc.frames().some((f) => f.url().startsWith('chrome-extension://'));
  checks.expect(viewer && laidOut > 0, 'the PDF opens in the viewer',
    { frames: doc.frames().map((f) => f.url()), laidOut });

  checks.expect(answer['accept-ranges'] === 'bytes', 'the viewer may fetch the PDF in ranges',
    answer);

  // A stored photo never changes, so the browser keeps it: shown twice on a page of the
  // service's origin, it crosses the network once; a forced revalidation gets a 304 and the
  // browser still has the picture. The test reads the request log for the server's side.
  const photoUrl = await upload('photos', 'dot.png', 'image/png',
    Buffer.from(dot.slice(dot.indexOf(',') + 1), 'base64'));
  const show = (tab) => tab.evaluate((src) => new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(img.naturalWidth);
    img.onerror = () => resolve(-1);
    img.src = src;
  }), base + photoUrl);
  const first = await context.newPage();
  await first.goto(`${base}/health`);
  const firstWidth = await show(first);
  const second = await context.newPage();
  await second.goto(`${base}/health`);
  const secondWidth = await show(second);
  checks.expect(firstWidth === 1 && secondWidth === 1, 'the photo shows both times',
    { firstWidth, secondWidth });
  const revalidated = await second.evaluate(async (src) => {
    const r = await fetch(src, { cache: 'no-cache' });
    return { status: r.status, size: (await r.arrayBuffer()).byteLength };
  }, base + photoUrl);
  checks.expect(revalidated.status === 200 && revalidated.size > 0,
    'a revalidated photo still comes out whole', revalidated);
  console.log(`photo ${photoUrl}`);

  const renewals = requests.filter((r) => r.includes('/api/auth/access-token'));
  checks.expect(renewals.length === 0, 'no upload asked for a token', renewals);
} catch (e) {
  checks.expect(false, 'uploads check threw', String(e));
} finally {
  await browser.close();
}
checks.done();
