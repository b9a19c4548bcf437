// The live map page when its server goes away, stalls, restarts or answers badly, and the
// cadence of its polls, against the real roavik-hub.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import * as h from './harness.mjs';

let browser;
before(async () => {
  browser = await h.launchBrowser();
});
after(async () => {
  await browser?.close();
});

const LOST = 'Connection lost · showing last known location';
const sendFirst = (p) => async (hub) => (await h.sendPoints(hub, [p]), p);

describe('connection', { concurrency: true }, () => {
  test('a failed poll before a position: cannot reach server, then waiting again', async (t) => {
    const { hub, view } = await h.session(browser, t);
    await view.text('status', h.WAITING);
    await hub.stop();
    await view.text('status', 'Cannot reach server. Retrying…');
    assert.deepEqual(await view.texts(['speed', 'age', 'address-distance']), {
      speed: '—',
      age: '—',
      'address-distance': 'Waiting for GPS',
    });
    await hub.restart();
    await view.text('status', h.WAITING);
    const p = h.point({ speed: 10 });
    await h.sendPoints(hub, [p]);
    await view.text('status', h.activeStatus(p));
  });

  test('a failed poll after a position, then null from a restarted hub', async (t) => {
    // The browser's clock stays a second after the fix, so that however long the restarts take
    // on a busy machine the fix never turns stale.
    const p = h.point({ speed: 10, latErr: 30, longErr: 40 });
    const { hub, view } = await h.session(browser, t, {
      beforeOpen: sendFirst(p),
      page: () => ({ beforeGoto: (page) => page.clock.setFixedTime(p.Timestamp + 1000) }),
    });
    await view.text('status', h.activeStatus(p));

    await t.test('connection lost: the last location stays on screen', async () => {
      await hub.stop();
      await view.text('status', LOST);
      assert.deepEqual(await view.texts(['speed', 'metric', 'address-distance']), {
        speed: '22.4 mph',
        metric: '36.0 km/h',
        'address-distance': 'Address lookup is not configured',
      });
      await h.screenshot(browser, view.page, 'connection-lost');
    });

    await t.test('null after positions: waiting again; cards, marker and circle keep their state', async () => {
      // A restarted hub holds no position.
      await hub.restart();
      await view.text('status', h.WAITING);
      await h.morePolls(view, 1);
      assert.deepEqual(await view.texts(['status', 'speed', 'metric', 'uncertainty']), {
        status: h.WAITING,
        speed: '22.4 mph',
        metric: '36.0 km/h',
        uncertainty: 'Estimated GPS uncertainty: 50.0 m radius · shaded circle',
      });
      const state = await view.page.evaluate(() => ({
        markers: document.querySelectorAll('.leaflet-marker-icon').length,
        marker: marker.getLatLng(),
        circles: document.querySelectorAll('.leaflet-overlay-pane path').length,
      }));
      assert.deepEqual(state, { markers: 1, marker: { lat: p.Lat, lng: p.Long }, circles: 1 });

      const q = h.point({ lat: 31.401, speed: 0 });
      await h.sendPoints(hub, [q]);
      await view.text('status', h.activeStatus(q));
      assert.equal((await view.texts(['speed'])).speed, '0.0 mph');
    });
  });

  test('a stalled hub: the poll gives up after 8 s, the page recovers when it resumes', async (t) => {
    const p = h.point({ speed: 10 });
    const { hub, view } = await h.session(browser, t, { beforeOpen: sendFirst(p) });
    await view.text('status', h.activeStatus(p));
    process.kill(hub.pid, 'SIGSTOP');
    await view.text('status', LOST);
    process.kill(hub.pid, 'SIGCONT');
    const q = h.point({ lat: 31.401, speed: 10 });
    await h.sendPoints(hub, [q]);
    await view.text('status', h.activeStatus(q));
    const polls = view.polls();
    assert.ok(polls.some((r) => r.failed), 'the stalled poll was given up');
  });

  test('answers the hub never gives: an error status and a body that is not JSON', async (t) => {
    const { hub, view } = await h.session(browser, t);
    for (const [i, row] of [
      { name: 'status 503', answer: { status: 503, body: 'busy' } },
      { name: 'status 404', answer: { status: 404, body: '404 page not found\n' } },
      { name: 'not JSON', answer: { status: 200, contentType: 'application/json', body: '{"point":' } },
    ].entries()) {
      await t.test(row.name, async () => {
        // A fresh fix for each row, so a slow row cannot leave it stale.
        const p = h.point({ lat: 31.4 + i / 1000, speed: 10 });
        await h.sendPoints(hub, [p]);
        await view.text('status', h.activeStatus(p));
        await view.page.route(hub.origin + '/api/location', (route) => route.fulfill(row.answer));
        await view.text('status', LOST);
        assert.equal((await view.texts(['speed'])).speed, '22.4 mph');
        await view.page.unroute(hub.origin + '/api/location');
        await view.text('status', h.activeStatus(p));
      });
    }
  });

  test('a document the page cannot draw does not end the polling', async (t) => {
    const p = h.point({ speed: 10 });
    const { hub, view } = await h.session(browser, t, { beforeOpen: sendFirst(p) });
    await view.text('status', h.activeStatus(p));
    // A latitude given as text makes drawing the status throw.
    await view.setLocation(() => h.locationDoc({ ...p, Lat: '31.5' }, { status: 'disabled' }));
    await h.until(() => view.page.evaluate(() => latest?.point?.Lat === '31.5'), 'the bad document');
    await h.morePolls(view, 2);
    await view.setLocation(undefined);
    const q = h.point({ lat: 31.402, speed: 10 });
    await h.sendPoints(hub, [q]);
    await view.text('status', h.activeStatus(q));
  });

  test('polls never overlap: each starts 2 s after the previous one ended', async (t) => {
    const { view } = await h.session(browser, t);
    await h.morePolls(view, 4);
    const polls = view.polls();
    for (let i = 1; i < polls.length; i++) {
      assert.ok(polls[i - 1].end !== null && polls[i - 1].end <= polls[i].at, `poll ${i} overlaps`);
    }
    // The browser's own timing of the same requests.
    const gaps = await view.page.evaluate(() => {
      const e = performance.getEntriesByType('resource').filter((r) => r.name.endsWith('/api/location'));
      return e.slice(1).map((r, i) => r.startTime - e[i].responseEnd);
    });
    assert.ok(gaps.length >= 3, `${gaps.length} gaps`);
    for (const gap of gaps) assert.ok(gap >= 1999, `gap ${gap} ms`);
  });
});
