// The live map page against the real roavik-hub in Debian's chromium: the waiting state, the
// first fix, following, stale fixes, and the speed and uncertainty displays.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import * as h from './harness.mjs';

let browser;
before(async () => {
  browser = await h.launchBrowser();
});
after(async () => {
  await browser?.close();
});

const mapState = (view) =>
  view.page.evaluate(() => ({
    zoom: map.getZoom(),
    center: map.getCenter(),
    marker: marker && marker.getLatLng(),
    markers: document.querySelectorAll('.leaflet-marker-icon').length,
    // How far the marker sits from the middle of the map, in pixels.
    offCentre: marker ? map.latLngToContainerPoint(marker.getLatLng()).distanceTo(map.getSize().divideBy(2)) : null,
  }));
const near = (a, b) => Math.abs(a.lat - b.lat) < 1e-9 && Math.abs(a.lng - b.lng) < 1e-9;
const at = (p) => ({ lat: p.Lat, lng: p.Long });
const sendFirst = (p) => async (hub) => (await h.sendPoints(hub, [p]), p);

// The tests wait mostly on the page's 2 s poll cycle, so they run side by side.
describe('live map page', { concurrency: true }, () => {
  test('waiting state: the served document, start texts and map before any fix', async (t) => {
    const { hub, view } = await h.session(browser, t);
    const served = Buffer.from(await (await fetch(hub.origin + '/')).arrayBuffer());
    const file = readFileSync(path.join(h.root, 'server/page/index.html'));
    assert.ok(served.equals(file), 'the hub serves index.html byte for byte');

    // Two polls answered null: still waiting, nothing else touched.
    await h.morePolls(view, 2);
    assert.equal(await view.page.title(), 'Roavik · Work car');
    assert.deepEqual(
      await view.texts(['speed', 'metric', 'age', 'time', 'address', 'address-distance', 'address-source']),
      {
        speed: '—',
        metric: 'Waiting for GPS',
        age: '—',
        time: 'No location received yet',
        address: '—',
        'address-distance': 'Waiting for GPS',
        'address-source': '',
      },
    );
    const page = await view.page.evaluate(() => ({
      status: document.getElementById('status').textContent,
      uncertainty: document.querySelector('#uncertainty > small')?.textContent,
      imagery: document.querySelector('#imagery-info > small')?.textContent,
      follow: document.getElementById('follow').textContent,
      followType: document.getElementById('follow').type,
      labels: [...document.querySelectorAll('.card .label')].map(
        (l) => getComputedStyle(l).textTransform + ' ' + l.textContent,
      ),
      lang: document.documentElement.lang,
      live: [...document.querySelectorAll('[role=status]')].map((e) => e.id + ' ' + e.getAttribute('aria-live')),
      mapLabel: document.getElementById('map').getAttribute('aria-label'),
      ids: [...document.querySelectorAll('[id]')].map((e) => e.id),
      zoom: map.getZoom(),
      center: map.getCenter(),
      markers: document.querySelectorAll('.leaflet-marker-icon').length,
      layers: [...document.querySelectorAll('.leaflet-control-layers-base label')].map((l) => [
        l.textContent.trim(),
        l.querySelector('input').checked,
      ]),
      overlays: document.querySelectorAll('.leaflet-control-layers-overlays label').length,
      expanded: document
        .querySelector('.leaflet-control-layers')
        .classList.contains('leaflet-control-layers-expanded'),
    }));
    assert.equal(new Set(page.ids).size, page.ids.length, `ids are unique: ${page.ids}`);
    delete page.ids;
    assert.deepEqual(page, {
      status: h.WAITING,
      uncertainty: 'GPS uncertainty unavailable',
      imagery: h.STREET_INFO,
      follow: 'Follow car: on',
      followType: 'button',
      labels: ['uppercase Current speed', 'uppercase Last update', 'uppercase Nearby address'],
      lang: 'en',
      live: ['status polite', 'imagery-info polite'],
      mapLabel: 'Street or aerial car location map with GPS uncertainty circle',
      zoom: 7,
      center: { lat: 31.4, lng: -89.7 },
      markers: 0,
      layers: [
        ['Street', true],
        ['Aerial', false],
      ],
      overlays: 0,
      expanded: true,
    });
    assert.ok(view.polls().every((r) => !r.failed));
    await h.screenshot(browser, view.page, 'waiting');
  });

  test('first fix: marker and zoom 15 even with following off', async (t) => {
    const { hub, view } = await h.session(browser, t);
    await view.page.click('#follow');
    await view.text('follow', 'Follow car: off');
    const p = h.point({ lat: 31.41234, lon: -89.65432, speed: 10 });
    await h.sendPoints(hub, [p]);
    await view.text('status', h.activeStatus(p));
    const state = await mapState(view);
    assert.equal(state.zoom, 15);
    assert.ok(near(state.center, at(p)), JSON.stringify(state.center));
    assert.ok(near(state.marker, at(p)));
    assert.equal(state.markers, 1);
  });

  test('following: off keeps the map still while the marker moves, on pans to it at once', async (t) => {
    const a = h.point({ lat: 31.4, lon: -89.7 });
    const { hub, view } = await h.session(browser, t, { beforeOpen: sendFirst(a) });
    await view.text('status', h.activeStatus(a));

    await view.page.click('#follow');
    await view.text('follow', 'Follow car: off');
    const b = h.point({ lat: 31.402, lon: -89.703 });
    await h.sendPoints(hub, [b]);
    await view.text('status', h.activeStatus(b));
    // Long enough for any pan to have begun and ended.
    await h.morePolls(view, 2);
    let state = await mapState(view);
    assert.ok(near(state.marker, at(b)), 'marker moved');
    assert.ok(near(state.center, at(a)), `map stayed: ${JSON.stringify(state.center)}`);

    // A zoom of the user's own survives following.
    await view.page.evaluate(() => map.setZoom(14, { animate: false }));
    await view.page.click('#follow');
    await view.text('follow', 'Follow car: on');
    const centred = () =>
      view.page.waitForFunction(() => map.latLngToContainerPoint(marker.getLatLng()).distanceTo(map.getSize().divideBy(2)) <= 1);
    await centred();

    const c = h.point({ lat: 31.405, lon: -89.699 });
    await h.sendPoints(hub, [c]);
    await view.text('status', h.activeStatus(c));
    await centred();
    state = await mapState(view);
    assert.ok(near(state.marker, at(c)));
    assert.equal(state.zoom, 14);
    assert.equal(state.markers, 1);
  });

  test('fresh at 30 s, stale at 31 s, and the age texts', async (t) => {
    // The browser's clock stands still at chosen instants after the fix; its timers run on.
    const p = h.point({ speed: 10, latErr: 30, longErr: 40 });
    const { hub, view } = await h.session(browser, t, {
      beforeOpen: sendFirst(p),
      page: { beforeGoto: (page) => page.clock.setFixedTime(p.Timestamp + 5000) },
    });
    await view.text('status', h.activeStatus(p));
    const rows = [
      { s: -5, age: '0 s ago', stale: false },
      { s: 30, age: '30 s ago', stale: false },
      { s: 31, age: '31 s ago', stale: true },
      { s: 59, age: '59 s ago', stale: true },
      { s: 60, age: '1 min ago', stale: true },
      { s: 3599, age: '59 min ago', stale: true },
      { s: 3600, age: '1 h ago', stale: true },
      { s: 86400 * 3, age: '72 h ago', stale: true },
      { s: 0, age: '0 s ago', stale: false },
    ];
    for (const row of rows) {
      await t.test(`${row.s} s`, async () => {
        await view.page.clock.setFixedTime(p.Timestamp + row.s * 1000);
        await view.text('age', row.age);
        assert.deepEqual(
          await view.texts(['age', 'speed', 'metric', 'status']),
          row.stale
            ? { age: row.age, speed: '—', metric: 'Last fix is stale', status: 'No recent GPS fix · showing last known location' }
            : { age: row.age, speed: '22.4 mph', metric: '36.0 km/h', status: h.activeStatus(p) },
        );
        if (row.s === 31) await h.screenshot(browser, view.page, 'stale');
      });
    }
    // The fix time in the browser's own format (en-US, UTC here), whatever zone the hub writes.
    const want = new Date(p.Timestamp).toLocaleString('en-US', { timeZone: 'UTC' }).replace(/\s/g, ' ');
    assert.equal((await view.texts(['time'])).time.replace(/\s/g, ' '), want);
    const doc = await hub.location();
    assert.equal(Date.parse(doc.updated_at), p.Timestamp, doc.updated_at);
  });

  test('speed formatting', async (t) => {
    const rows = [
      { speed: 0, mph: '0.0 mph', kmh: '0.0 km/h' },
      { speed: 10, mph: '22.4 mph', kmh: '36.0 km/h' },
      { speed: null, mph: '—', kmh: 'Speed unavailable' },
      { speed: 0.5, mph: '1.1 mph', kmh: '1.8 km/h' },
      { speed: 1.25, mph: '2.8 mph', kmh: '4.5 km/h' },
      { speed: 44.7, mph: '100.0 mph', kmh: '160.9 km/h' },
      // The hub holds a negative speed as none.
      { speed: -3, mph: '—', kmh: 'Speed unavailable' },
    ];
    for (const row of rows) {
      await t.test(`speed ${row.speed}`, async (t) => {
        const p = h.point({ speed: row.speed });
        const { view } = await h.session(browser, t, { beforeOpen: sendFirst(p) });
        await view.text('status', h.activeStatus(p));
        assert.deepEqual(await view.texts(['speed', 'metric']), { speed: row.mph, metric: row.kmh });
      });
    }
  });

  test('uncertainty circle on and off', async (t) => {
    const circle = (view) =>
      view.page.evaluate(() => {
        const paths = [...document.querySelectorAll('.leaflet-overlay-pane path')];
        return {
          radius: uncertaintyCircle ? uncertaintyCircle.getRadius() : null,
          center: uncertaintyCircle ? uncertaintyCircle.getLatLng() : null,
          small: document.querySelector('#uncertainty small') !== null,
          paths: paths.map((p) => [
            p.getAttribute('stroke'),
            p.getAttribute('stroke-width'),
            p.getAttribute('fill'),
            p.getAttribute('fill-opacity'),
            p.classList.contains('leaflet-interactive'),
          ]),
        };
      });
    const shown = (radius) => `Estimated GPS uncertainty: ${radius} m radius · shaded circle`;
    const none = 'GPS uncertainty unavailable';
    const style = ['#287a57', '2', '#409b73', '0.16', false];
    const check = async (view, p, row) => {
      await view.text('status', h.activeStatus(p));
      await view.text('uncertainty', row.text);
      const got = await circle(view);
      assert.equal(got.small, false, 'the muted start text is gone');
      if (row.radius === null) {
        assert.deepEqual(got.paths, []);
        assert.equal(got.radius, null);
      } else {
        assert.ok(Math.abs(got.radius - row.radius) < 1e-9, `radius ${got.radius}`);
        assert.ok(near(got.center, at(p)));
        assert.deepEqual(got.paths, [style]);
      }
    };

    await t.test('radius of a first fix', async (t) => {
      const rows = [
        { latErr: 3, longErr: 4, text: shown('5.0'), radius: 5 },
        { latErr: 0, longErr: 4, text: none, radius: null },
        { latErr: 3, longErr: 0, text: none, radius: null },
        { latErr: -3, longErr: 4, text: none, radius: null },
        { latErr: 0.04, longErr: 0.03, text: shown('0.1'), radius: 0.05 },
        // The hypotenuse overflows to infinity.
        { latErr: 1.7e308, longErr: 1.7e308, text: none, radius: null },
      ];
      for (const row of rows) {
        await t.test(`LatErr ${row.latErr}, LongErr ${row.longErr}`, async (t) => {
          const p = h.point({ latErr: row.latErr, longErr: row.longErr });
          const { view } = await h.session(browser, t, { beforeOpen: sendFirst(p) });
          await check(view, p, row);
        });
      }
    });

    await t.test('one circle shown, moved, removed and made again', async (t) => {
      const { hub, view } = await h.session(browser, t);
      const rows = [
        { latErr: 3, longErr: 4, text: shown('5.0'), radius: 5 },
        { latErr: 6, longErr: 8, text: shown('10.0'), radius: 10 },
        { latErr: 0, longErr: 8, text: none, radius: null },
        { latErr: 30, longErr: 40, text: shown('50.0'), radius: 50, shot: 'live-with-circle' },
      ];
      let lat = 31.4;
      for (const row of rows) {
        await t.test(`LatErr ${row.latErr}, LongErr ${row.longErr}`, async () => {
          lat += 0.0002;
          const p = h.point({ lat, speed: 10, latErr: row.latErr, longErr: row.longErr });
          await h.sendPoints(hub, [p]);
          await check(view, p, row);
          if (row.shot) await h.screenshot(browser, view.page, row.shot);
        });
      }
    });
  });
});
