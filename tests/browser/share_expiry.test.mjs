// Share links that expire, in Debian's chromium against the real roavik-hub and its clock: a link
// whose time has passed gets the page that says so; a link opened in time works, its cookie ends
// with it, and the same page then says the link has expired.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import * as h from './harness.mjs';

const live = 'share-link-live-aaaaaaaaaaa';
const gone = 'share-link-gone-bbbbbbbbbbb';

let browser;
before(async () => {
  browser = await h.launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Whole seconds: the list's expiry has no finer use.
const rfc3339 = (ms) => new Date(Math.ceil(ms / 1000) * 1000).toISOString().replace('.000Z', 'Z');

test('an expired link, and a link that expires while open', async (t) => {
  // Long enough for a slow machine to open the link in time; the test waits it out for real.
  const expires = Date.now() + 20000;
  const hub = await h.startHub({
    env: {
      ROAVIK_PAGE: 'extended',
      ROAVIK_VIEW_TOKEN: `${live} ${rfc3339(expires)}, ${gone} ${rfc3339(Date.now() - 60000)}`,
    },
    headers: { authorization: `Bearer ${live}` },
  });
  t.after(() => hub.stop());
  const p = h.point({ lat: 40.71234, lon: -73.98765, speed: 3 });
  await h.sendPoints(hub, [p]);
  const view = await h.openPage(browser, hub);
  t.after(() => view.close());

  const old = await view.page.goto(`${hub.origin}/?token=${gone}`);
  assert.equal(old.status(), 401);
  assert.equal(await view.page.textContent('h1'), 'This link has expired');
  assert.ok(!(await view.page.content()).includes('40.71'));
  await h.screenshot(browser, view.page, 'share-expired');

  const opened = await view.page.goto(`${hub.origin}/?token=${live}`);
  assert.equal(opened.status(), 200);
  await view.text('status', h.activeStatus(p));
  const [cookie] = await view.context.cookies();
  assert.equal(cookie.name, 'roavik_view');
  assert.ok(cookie.value.startsWith('v2.'));
  // Max-Age counts from the browser's clock, up to a second past the hub's whole seconds.
  assert.ok(cookie.expires <= Math.ceil(expires / 1000) + 1, `the cookie ends by the expiry: ${cookie.expires}`);

  // Once the time passes the polls are refused, and a reload shows why.
  await view.text('status', 'Connection lost · showing last known location', 60000);
  assert.ok(Date.now() >= Math.ceil(expires / 1000) * 1000 - 1000);
  // The browser may have dropped the cookie by its Max-Age: hand it back as a thief would.
  await view.context.addCookies([{ ...cookie, expires: -1 }]);
  const after = await view.page.reload();
  assert.equal(after.status(), 401);
  assert.equal(await view.page.textContent('h1'), 'This link has expired');
  assert.ok(!hub.log.includes(live) && !hub.log.includes(gone), 'a token reached the log');
});
