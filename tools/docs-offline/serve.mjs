// Serves the documentation page without internet: the viewer's three files come from the pinned
// swagger-ui-dist package that tests/browser installs, and every other request goes to the
// running service with its Host unchanged, so the page, the document and "Try it out" (sign-in
// included) stay on one origin as on the service itself.
//   node serve.mjs SERVICE_URL LISTEN_PORT
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';

const [service, listen] = process.argv.slice(2);
if (!service || !/^\d+$/.test(listen || '')) {
  console.error('usage: node serve.mjs SERVICE_URL LISTEN_PORT');
  process.exit(2);
}
const target = new URL(service);
const require = createRequire(new URL('../../tests/browser/package.json', import.meta.url));
let viewerDir;
try {
  viewerDir = path.dirname(require.resolve('swagger-ui-dist/package.json'));
} catch {
  console.error('the pinned viewer is not installed: run scripts/deps');
  process.exit(1);
}
// The page names the pinned files on the CDN by version; any such address becomes ours.
const cdn = /https:\/\/[^"]+\/swagger-ui-dist@5\.17\.14\//g;
const local = '/swagger-ui-dist/';
const types = { '.js': 'text/javascript', '.css': 'text/css', '.map': 'application/json' };

function forward(req, res, rewrite) {
  const up = http.request({
    host: target.hostname, port: target.port || 80, method: req.method, path: req.url,
    headers: req.headers,
  }, async (answer) => {
    if (!rewrite || answer.statusCode !== 200) {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
      return;
    }
    // The service's own page, with the CDN's address of the same pinned files replaced by ours;
    // their digests still hold, since the bytes are the same.
    const chunks = [];
    for await (const c of answer) chunks.push(c);
    const page = Buffer.from(Buffer.concat(chunks).toString('utf8').replaceAll(cdn, local));
    const headers = { ...answer.headers, 'content-length': String(page.length) };
    res.writeHead(200, headers);
    res.end(req.method === 'HEAD' ? undefined : page);
  });
  up.on('error', (e) => {
    res.writeHead(502, { 'content-type': 'text/plain; charset=utf-8' });
    res.end(`the service at ${service} does not answer: ${e.message}\n`);
  });
  req.pipe(up);
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://x');
  if (url.pathname.startsWith(local)) {
    const name = url.pathname.slice(local.length);
    if (!/^[\w.-]+$/.test(name)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(path.join(viewerDir, name));
      res.writeHead(200, { 'content-type': types[path.extname(name)] || 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
    return;
  }
  forward(req, res, url.pathname === '/swagger');
});
server.listen(Number(listen), '127.0.0.1', () => {
  console.log(`the API document, offline: http://localhost:${listen}/swagger (service ${service})`);
});
