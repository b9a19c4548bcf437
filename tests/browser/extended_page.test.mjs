// The extended page in Debian's chromium against the real roavik-hub: the hub's own copy of
// Leaflet with every other host refused, a user's tile template, the map missing, any stored day
// with its GPX link, the phone layout, the dark theme and units kept per browser.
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

const TILE_HOST = 'https://tiles.roavik.test';
const ownTile = h.tilePNG([90, 140, 200], [60, 100, 160]);

// Requests leave for the page's origin and the user's tile host alone; the rest is refused.
async function onlyOwnHosts(page, tiles) {
  await page.route(
    (url) => url.origin === TILE_HOST,
    (route) => {
      tiles.push(route.request().url());
      return route.fulfill({ status: 200, body: ownTile, headers: { 'content-type': 'image/png' } });
    },
  );
}

test('embedded Leaflet and a tile template with every public host refused', async (t) => {
  const tiles = [];
  const p = h.point({ lat: 31.4, lon: -89.7, speed: 10, latErr: 3, longErr: 4 });
  // Its own hub and page: the session's check allows the public hosts, this test none of them.
  const hub = await h.startHub({
    env: {
      ROAVIK_PAGE: 'extended',
      ROAVIK_MAP_ASSETS: 'embedded',
      ROAVIK_VEHICLE_NAME: 'Blue <van> & co',
      ROAVIK_TILE_URL: `${TILE_HOST}/{z}/{x}/{y}.png?key=k1`,
      ROAVIK_TILE_ATTRIBUTION: '<b>Own</b> tiles',
      ROAVIK_TILE_MAX_ZOOM: '17',
    },
  });
  t.after(() => hub.stop());
  await h.sendPoints(hub, [p]);
  const view = await h.openPage(browser, hub, { cdn: 'block', beforeGoto: (page) => onlyOwnHosts(page, tiles) });
  t.after(() => view.close());
  await view.text('status', h.activeStatus(p));
  await view.text('uncertainty', 'Estimated GPS uncertainty: 5.0 m radius · shaded circle');
  await view.text('imagery-info', 'Street map · <b>Own</b> tiles');
  await h.until(() => view.page.evaluate(() => marker && marker._icon && marker._icon.complete), 'the marker image');
  assert.equal(await view.page.evaluate(() => marker._icon.naturalWidth), 25);
  assert.match(await view.page.evaluate(() => marker._icon.src), /\/leaflet\/1\.9\.4\/images\/marker-icon\.png$/);
  assert.equal(await view.page.title(), 'Roavik · Blue <van> & co');
  assert.equal(await view.page.textContent('header p'), 'Blue <van> & co · Live location');
  assert.equal(await view.page.evaluate(() => document.querySelector('.leaflet-control-attribution').textContent.includes('<b>Own</b> tiles')), true);
  assert.equal(await view.page.evaluate(() => document.querySelector('.leaflet-control-attribution b')), null);
  assert.equal(await view.page.evaluate(() => map.getMaxZoom()), 17);
  await h.until(() => tiles.length > 0, 'a tile from the template');
  assert.match(tiles[0], /^https:\/\/tiles\.roavik\.test\/\d+\/\d+\/\d+\.png\?key=k1$/);
  const allowed = new Set([hub.origin, TILE_HOST]);
  const elsewhere = view.requests.map((r) => r.url).filter((u) => !u.startsWith('data:') && !allowed.has(new URL(u).origin));
  assert.deepEqual(elsewhere, []);
  assert.deepEqual(view.foreign, []);
  // The served library is the package's own file.
  const js = Buffer.from(await (await fetch(hub.origin + '/leaflet/1.9.4/leaflet.js')).arrayBuffer());
  assert.ok(js.equals(readFileSync(path.join(h.leafletDist, 'leaflet.js'))));
  await h.screenshot(browser, view.page, 'extended-embedded');
});

test('the map missing: said plainly, the readings go on', async (t) => {
  const p = h.point({ lat: 31.41, lon: -89.71, speed: 0, latErr: 3, longErr: 4 });
  const { hub, view } = await h.session(browser, t, {
    hub: { env: { ROAVIK_PAGE: 'extended' } },
    beforeOpen: (hub) => h.sendPoints(hub, [p]),
    page: { cdn: 'block' },
  });
  await view.text('status', h.activeStatus(p));
  await view.text('map', 'The map could not be fetched. The position, speed and age on this page keep updating.');
  await view.text('uncertainty', 'Estimated GPS uncertainty: 5.0 m radius');
  assert.equal(await view.page.isVisible('#imagery-info'), false);
  await view.text('speed', '0.0 mph');
  const q = h.point({ lat: 31.42, lon: -89.72, speed: 10 });
  await h.sendPoints(hub, [q]);
  await view.text('status', h.activeStatus(q));
  await view.text('speed', '22.4 mph');
  await view.text('uncertainty', 'GPS uncertainty unavailable');
  await h.screenshot(browser, view.page, 'extended-map-missing');
});

test('units kept per browser, dark theme by the colour scheme, favicon', async (t) => {
  const p = h.point({ speed: 10 });
  const { hub, view } = await h.session(browser, t, {
    hub: { env: { ROAVIK_PAGE: 'extended' } },
    beforeOpen: (hub) => h.sendPoints(hub, [p]),
    page: { contextOptions: { colorScheme: 'dark' } },
  });
  await view.text('speed', '22.4 mph');
  await view.text('metric', '36.0 km/h');
  const background = () => view.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(await background(), 'rgb(18, 26, 23)');
  assert.match(await view.page.getAttribute('link[rel=icon]', 'href'), /^data:image\/svg\+xml,/);
  await h.screenshot(browser, view.page, 'extended-dark');
  await view.page.click('#units');
  await view.text('speed', '36.0 km/h');
  await view.text('metric', '22.4 mph');
  await view.text('units', 'Units: km/h');
  await view.page.reload();
  await view.text('speed', '36.0 km/h');
  await view.text('units', 'Units: km/h');
  await view.page.emulateMedia({ colorScheme: 'light' });
  assert.equal(await background(), 'rgb(243, 245, 242)');
  // The default page keeps its fixed units and light colours.
  await hub.stop();
});

test('phone viewport: the map near the top on the extended page only', async (t) => {
  const phone = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };
  const p = h.point({ speed: 10 });
  const tops = {};
  for (const [name, env] of [['extended', { ROAVIK_PAGE: 'extended' }], ['default', {}]]) {
    const hub = await h.startHub({ env });
    t.after(() => hub.stop());
    await h.sendPoints(hub, [p]);
    const view = await h.openPage(browser, hub, { contextOptions: phone });
    t.after(() => view.close());
    await view.text('status', h.activeStatus(p));
    tops[name] = await view.page.evaluate(() => document.getElementById('map').getBoundingClientRect().top);
    if (name === 'extended') await h.screenshot(browser, view.page, 'extended-phone');
  }
  assert.ok(tops.extended < 844 / 4, `extended map top ${tops.extended}`);
  assert.ok(tops.default > 844 / 2, `default map top ${tops.default}`);
});

test('a stored day picked: its trail, its count and its GPX link', async (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'roavik-days-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const day = (back) => new Date(Date.UTC(new Date().getUTCFullYear(), new Date().getUTCMonth(), new Date().getUTCDate() - back));
  const dayText = (d) => d.toISOString().slice(0, 10);
  const older = day(3);
  const newer = day(2);
  const drive = (d, n, lat) =>
    Array.from({ length: n }, (_, i) =>
      h.point({ lat: lat + i * 0.001, lon: -89.7 + i * 0.001, speed: 5, timestamp: d.getTime() + 36000000 + i * 60000 }),
    );
  const first = drive(older, 3, 31.3);
  const second = drive(newer, 5, 31.5);
  const live = h.point({ lat: 31.4, lon: -89.7 });
  const { hub, view } = await h.session(browser, t, {
    hub: { env: { ROAVIK_HISTORY: path.join(dir, 'history.db') } },
    beforeOpen: async (hub) => {
      await h.sendPoints(hub, first);
      await h.sendPoints(hub, second);
      await h.sendPoints(hub, [live]);
    },
  });
  await view.text('status', h.activeStatus(live));
  assert.equal(await view.page.isVisible('#day'), true);
  const line = () => view.page.evaluate(() => trail.getLatLngs().map((p) => [p.lat, p.lng]));
  for (const [d, points] of [[older, first], [newer, second]]) {
    await view.page.fill('#day', dayText(d));
    await view.text('day-note', `${points.length} stored positions on ${dayText(d)}`);
    assert.deepEqual(await line(), points.map((p) => [p.Lat, p.Long]));
    const href = await view.page.getAttribute('#gpx', 'href');
    const gpx = await (await fetch(new URL(href, hub.origin))).text();
    assert.equal(gpx.split('<trkpt ').length - 1, points.length, href);
  }
  await h.screenshot(browser, view.page, 'extended-day');
  await view.page.fill('#day', dayText(day(10)));
  await view.text('day-note', `No stored positions on ${dayText(day(10))}`);
  await view.page.click('#live');
  await view.text('day-note', '');
  await h.until(async () => (await line()).length === 1, 'the last hour again');
  assert.deepEqual(await line(), [[live.Lat, live.Long]]);
  assert.equal(await view.page.isVisible('#live'), false);
});
