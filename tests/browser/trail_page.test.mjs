// The trail page that roavik-hub serves while history is stored, in Debian's chromium: the last
// hour drawn from /api/track, extended by each new position, and a late backlog added by the
// minutely refetch.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import * as h from './harness.mjs';

let browser;
before(async () => {
  browser = await h.launchBrowser();
});
after(async () => {
  await browser?.close();
});

const trailPoints = (view) =>
  view.page.evaluate(() => trail.getLatLngs().map((p) => [p.lat, p.lng]));

test('trail of the last hour, extended live, a late backlog after the refetch', async (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'roavik-trail-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  // Ten minutes of driving, and a fix from two hours ago that the last hour leaves out, stamped
  // when they are sent: a slow start must not make the newest of them stale.
  let now;
  let drive;
  const { hub, view } = await h.session(browser, t, {
    hub: { env: { ROAVIK_HISTORY: path.join(dir, 'history.db') } },
    beforeOpen: async (hub) => {
      now = Date.now();
      drive = Array.from({ length: 30 }, (_, i) =>
        h.point({ lat: 31.4 + i * 0.0004, lon: -89.7 + i * 0.0003, speed: 10, timestamp: now - 580000 + i * 20000 }),
      );
      const old = h.point({ lat: 31.3, lon: -89.8, timestamp: now - 7200000 });
      await h.sendPoints(hub, [old]);
      await h.sendPoints(hub, drive);
    },
    page: { beforeGoto: (page) => page.clock.install() },
  });

  const served = Buffer.from(await (await fetch(hub.origin + '/')).arrayBuffer());
  assert.ok(!served.equals(readFileSync(path.join(h.root, 'server/page/index.html'))));
  assert.ok(served.includes('{"history":true,'), 'the extended page with its trail');

  const want = drive.map((p) => [p.Lat, p.Long]);
  await h.until(async () => (await trailPoints(view)).length === want.length, 'the stored last hour');
  assert.deepEqual(await trailPoints(view), want);
  await view.text('status', h.activeStatus(drive.at(-1)));

  // A new position extends the line at once.
  const live = h.point({ lat: 31.4125, lon: -89.6905, speed: 10 });
  await h.sendPoints(hub, [live]);
  await h.until(async () => (await trailPoints(view)).length === want.length + 1, 'the live point on the trail');
  assert.deepEqual((await trailPoints(view)).at(-1), [live.Lat, live.Long]);
  await view.text('status', h.activeStatus(live));

  // A backlog that arrives late is never the published position; the next fetch draws it.
  const late = h.point({ lat: 31.395, lon: -89.705, timestamp: now - 900000 });
  await h.sendPoints(hub, [late], { wait: false });
  await h.morePolls(view, 2);
  assert.equal((await trailPoints(view)).length, want.length + 1);
  const fetches = () => view.requests.filter((r) => r.url === hub.origin + '/api/track').length;
  const before = fetches();
  assert.equal(before, 1, 'one fetch of the track so far');
  await view.page.clock.fastForward(61000);
  await h.until(() => fetches() > before, 'the minutely refetch');
  await h.until(async () => (await trailPoints(view)).length === want.length + 2, 'the backlog on the trail');
  const points = await trailPoints(view);
  assert.deepEqual(points[0], [late.Lat, late.Long], 'the backlog takes its place in time');
  assert.deepEqual(points.at(-1), [live.Lat, live.Long]);

  // The follow button works as on the plain page.
  await view.page.click('#follow');
  assert.equal(await view.page.textContent('#follow'), 'Follow car: off');
  await view.page.click('#follow');
  await view.page.evaluate(() => map.fitBounds(trail.getBounds(), { padding: [20, 20] }));
  const shot = await h.screenshot(browser, view.page, 'trail');
  assert.ok(shot.colours >= 16);
});
