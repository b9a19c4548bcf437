// A hub with view tokens in Debian's chromium: the page without a credential shows nothing of the
// car; the share link /?token= trades the token for the roavik_view cookie and leaves the address
// bar at /; the page then shows the position through its same-origin polls; a token removed from
// the list (SIGHUP rereads the file) takes its cookie with it. No token ever reaches the log.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import * as h from './harness.mjs';

const tokenA = 'share-link-token-aaaaaaaaaaaa';
const tokenB = 'program-token-bbbbbbbbbbbbbbb';

let browser;
let dir;
before(async () => {
  browser = await h.launchBrowser();
  dir = mkdtempSync(path.join(os.tmpdir(), 'roavik-view-'));
});
after(async () => {
  await browser?.close();
  rmSync(dir, { recursive: true, force: true });
});

test('share link, cookie, revocation', async (t) => {
  const file = path.join(dir, 'tokens');
  writeFileSync(file, `${tokenA},${tokenB}\n`);
  const hub = await h.startHub({
    env: { ROAVIK_VIEW_TOKEN_FILE: file },
    headers: { authorization: `Bearer ${tokenB}` },
  });
  t.after(() => hub.stop());
  const p = h.point({ lat: 40.71234, lon: -73.98765, speed: 3 });
  await h.sendPoints(hub, [p]);

  // Without a credential: 401 for the page and for the document, nothing of the position.
  const view = await h.openPage(browser, hub);
  t.after(() => view.close());
  const bare = await view.page.content();
  assert.match(bare, /401 Unauthorized/);
  assert.ok(!bare.includes('40.71'), 'no position in the refusal');
  const status = await view.page.evaluate(async () => (await fetch('/api/location')).status);
  assert.equal(status, 401);

  // The share link: a 303 to / that sets the cookie; the token leaves the address bar.
  const response = await view.page.goto(`${hub.origin}/?token=${tokenA}`);
  assert.equal(view.page.url(), `${hub.origin}/`);
  assert.equal(response.status(), 200);
  await view.text('status', h.activeStatus(p));
  const [cookie] = await view.context.cookies();
  assert.equal(cookie.name, 'roavik_view');
  assert.ok(!cookie.value.includes(tokenA));
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Lax');
  assert.equal(cookie.secure, false);
  assert.equal(cookie.path, '/');
  const days = (cookie.expires - Date.now() / 1000) / 86400;
  assert.ok(days > 29.9 && days <= 30, `cookie lasts 30 days, not ${days}`);
  assert.ok(!(await view.page.evaluate(() => location.href)).includes("token"));

  // A new position reaches the page through its polls, which carry the cookie.
  const q = h.point({ lat: 40.72345, lon: -73.97654, speed: 4 });
  await h.sendPoints(hub, [q]);
  await view.text('status', h.activeStatus(q));

  // Revoked: token A leaves the list; its cookie no longer opens the page or the document.
  writeFileSync(file, `${tokenB}\n`);
  process.kill(hub.pid, 'SIGHUP');
  await h.until(() => hub.log.includes('view tokens: reloaded 1 tokens'), 'the reload');
  const revoked = await view.page.evaluate(async () => (await fetch('/api/location')).status);
  assert.equal(revoked, 401);
  await view.page.reload();
  const after = await view.page.content();
  assert.match(after, /401 Unauthorized/);
  assert.ok(!after.includes('40.72'));

  assert.ok(!hub.log.includes(tokenA) && !hub.log.includes(tokenB), hub.log);
});
