// A small front end in headless Chromium, served from the configured client origin
// (FRONT_PORT on 127.0.0.1): it signs in with fetch(..., {credentials: "include"}), renews its
// token through the HttpOnly refresh cookie, reads the profile with the new access token and
// signs out. The same page served from another origin must not be able to read any answer, and
// a page on another site must not be able to sign the browser out, or into another account,
// with a plain form post (text/plain needs no pre-flight, and the JSON reader ignores the type).
import http from 'node:http';

import { Checks, launch, need } from './browser.mjs';

const base = need('QUILLON_BASE').replace(/\/+$/, '');
const frontPort = Number(need('FRONT_PORT'));
const email = need('ADMIN_EMAIL');
const password = need('ADMIN_PASSWORD');

// The page's own script; the browser test calls its two steps.
const pageHtml = `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>front end</title></head><body>
<script>
async function call(url, options) {
  const res = await fetch(url, Object.assign({ credentials: "include" }, options));
  const text = await res.text();
  let json = null;
  try { json = JSON.parse(text); } catch (e) {}
  return { status: res.status, text, json };
}
window.signIn = async (base, email, password) => {
  try {
    const login = await call(base + "/api/auth/login", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ email, password }),
    });
    return { login, cookieVisibleToScript: document.cookie.includes("refreshToken") };
  } catch (e) {
    return { error: String(e) };
  }
};
window.renewAndSignOut = async (base) => {
  try {
    const renew = await call(base + "/api/auth/access-token", { method: "POST" });
    const token = renew.json && renew.json.accessToken;
    const profile = await call(base + "/api/users/profile", {
      headers: { Authorization: "Bearer " + token },
    });
    const logout = await call(base + "/api/auth/logout", { method: "POST" });
    const afterLogout = await call(base + "/api/auth/access-token", { method: "POST" });
    return { renew, profile, logout, afterLogout };
  } catch (e) {
    return { error: String(e) };
  }
};
window.readPublicList = async (base) => {
  try {
    return await call(base + "/api/categories", {});
  } catch (e) {
    return { error: String(e) };
  }
};
</script></body></html>`;

// Posts a text/plain form from the page, as a hostile site would. Such a form sends
// "name=value" as written, so a JSON object whose last member is x: "" splits into a name up to
// that value's opening quote and a value from its closing quote: the body is the object with x
// holding "=". Answers the status of the navigation the post causes.
async function postForm(page, action, json) {
  const text = JSON.stringify(json);
  const cut = text.lastIndexOf('"');
  const [response] = await Promise.all([
    page.waitForNavigation({ url: action }),
    page.evaluate(([a, name, value]) => {
      const form = document.createElement('form');
      form.method = 'post';
      form.enctype = 'text/plain';
      form.action = a;
      const input = document.createElement('input');
      input.name = name;
      input.value = value;
      form.append(input);
      document.body.append(form);
      form.submit();
    }, [action, text.slice(0, cut), text.slice(cut)]),
  ]);
  return response.status();
}

function serve(port) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(pageHtml);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

const checks = new Checks('front-end');
const allowed = await serve(frontPort);
const other = await serve(0);
const otherOrigin = `http://127.0.0.1:${other.address().port}`;
const browser = await launch();
try {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${frontPort}/`);

  const first = await page.evaluate(([b, e, p]) => window.signIn(b, e, p), [base, email, password]);
  checks.expect(first.login && first.login.status === 200, 'sign-in from the client origin', first);
  checks.expect(first.login && first.login.json && first.login.json.user.email === email,
    'sign-in answer readable', first);
  checks.expect(first.cookieVisibleToScript === false, 'refresh cookie hidden from scripts');
  const cookies = await context.cookies(base);
  const refresh = cookies.find((c) => c.name === 'refreshToken');
  checks.expect(refresh && refresh.httpOnly && refresh.sameSite === 'Lax' && refresh.path === '/',
    'refresh cookie stored HttpOnly, SameSite=Lax, path /', refresh);

  const rest = await page.evaluate((b) => window.renewAndSignOut(b), base);
  checks.expect(rest.renew && rest.renew.status === 200 && rest.renew.json.accessToken,
    'renewal through the cookie', rest);
  checks.expect(rest.profile && rest.profile.status === 200 && rest.profile.json.email === email,
    'profile with the renewed access token', rest.profile);
  checks.expect(rest.logout && rest.logout.status === 200 && rest.logout.json === true,
    'sign-out', rest.logout);
  checks.expect(rest.afterLogout && rest.afterLogout.status === 401 &&
    rest.afterLogout.text === 'Unauthorized\n', 'the cleared cookie no longer renews',
    rest.afterLogout);
  const gone = (await context.cookies(base)).find((c) => c.name === 'refreshToken');
  checks.expect(!gone, 'refresh cookie removed from the browser', gone);

  await page.goto(otherOrigin + '/');
  const foreign = await page.evaluate(([b, e, p]) => window.signIn(b, e, p), [base, email, password]);
  checks.expect(typeof foreign.error === 'string', 'sign-in from another origin unreadable', foreign);
  const list = await page.evaluate((b) => window.readPublicList(b), base);
  checks.expect(typeof list.error === 'string', 'a simple GET from another origin unreadable', list);

  // The attacker's own account, made outside any browser.
  const attacker = { email: 'attacker@example.test', password: 'attacker password' };
  const made = await fetch(base + '/api/auth/register', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(attacker),
  });
  checks.expect(made.status === 201, 'attacker registered', made.status);

  // Signed in again from the client origin; then a page on another site forges posts.
  await page.goto(`http://127.0.0.1:${frontPort}/`);
  const again = await page.evaluate(([b, e, p]) => window.signIn(b, e, p), [base, email, password]);
  checks.expect(again.login && again.login.status === 200, 'signed in again', again);
  const refreshCookie = async () =>
    ((await context.cookies(base)).find((c) => c.name === 'refreshToken') || {}).value;
  const victims = await refreshCookie();
  checks.expect(typeof victims === 'string' && victims.length > 0, 'the user holds a cookie');

  const hostile = `http://localhost:${other.address().port}/`;
  for (const [route, body] of [['logout', { x: '' }], ['login', { ...attacker, x: '' }]]) {
    await page.goto(hostile);
    const status = await postForm(page, `${base}/api/auth/${route}`, body);
    checks.expect(status === 403, `a forged ${route} form from another site is refused`, status);
    checks.expect((await refreshCookie()) === victims,
      `the forged ${route} leaves the user's cookie as it was`);
  }
} catch (e) {
  checks.expect(false, 'front-end check threw', String(e));
} finally {
  await browser.close();
  allowed.close();
  other.close();
}
checks.done();
