// The two base maps of the live map page: the aerial export addresses, the aerial bounds, the
// fall-back to the street map when aerial tiles fail, and the layer switch.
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

const EXPORT = h.AERIAL + h.AERIAL_PATH;
const ZOOM7_QUERY =
  'f=image&bbox=-10018754.171394622%2C3443946.7464169012%2C-9705668.10353854%2C3757032.814272983' +
  '&bboxSR=3857&imageSR=3857&size=256%2C256&format=jpg&interpolation=RSP_BilinearInterpolation' +
  '&renderingRule=%7B%22rasterFunction%22%3A%22NaturalColor%22%7D';
const halfWorld = 20037508.342789244;

const aerialRequests = (view) => view.requests.filter((r) => r.url.startsWith(EXPORT + '?'));
const pick = (view, name) => view.page.getByRole('radio', { name, exact: true }).click();
const checkedLayer = (view) =>
  view.page.evaluate(() =>
    [...document.querySelectorAll('.leaflet-control-layers-base label')]
      .filter((l) => l.querySelector('input').checked)
      .map((l) => l.textContent.trim()),
  );
/** The geographic box of an aerial request, from its bbox in Web Mercator metres. */
function requestBox(url) {
  const [west, south, east, north] = new URL(url).searchParams.get('bbox').split(',').map(Number);
  const lon = (x) => (x / halfWorld) * 180;
  const lat = (y) => (Math.atan(Math.sinh((y / halfWorld) * Math.PI)) * 180) / Math.PI;
  return { west: lon(west), south: lat(south), east: lon(east), north: lat(north) };
}
const touchesBounds = (b) => b.east >= -91.7 && b.west <= -88.0 && b.north >= 30.1 && b.south <= 35.1;
const sendFirst = (p) => async (hub) => (await h.sendPoints(hub, [p]), p);

describe('map layers', { concurrency: true }, () => {
  test('aerialTileURL: the zoom 7 example and zoom 0, and the requests the layer makes', async (t) => {
    const { view } = await h.session(browser, t, { page: { record: ['imagery-info'] } });
    const urls = await view.page.evaluate(() => [aerialTileURL(7, 32, 52), aerialTileURL(0, 0, 0)]);
    assert.equal(urls[0], `${EXPORT}?${ZOOM7_QUERY}`);
    assert.equal(
      new URL(urls[1]).searchParams.get('bbox'),
      '-20037508.342789244,-20037508.342789244,20037508.342789244,20037508.342789244',
    );
    assert.equal(urls[1].split('?')[1], ZOOM7_QUERY.replace(/bbox=[^&]*/, 'bbox=-20037508.342789244%2C-20037508.342789244%2C20037508.342789244%2C20037508.342789244'));

    // The start view at zoom 7 holds the example tile: the layer asks for exactly that address.
    await pick(view, 'Aerial');
    await view.text('imagery-info', h.AERIAL_LOADED);
    const asked = aerialRequests(view).map((r) => r.url);
    assert.ok(asked.includes(`${EXPORT}?${ZOOM7_QUERY}`), asked.join('\n'));
    for (const url of asked) {
      assert.deepEqual([...new URL(url).searchParams.keys()], [
        'f', 'bbox', 'bboxSR', 'imageSR', 'size', 'format', 'interpolation', 'renderingRule',
      ]);
    }
  });

  test('the layer switch round trip', async (t) => {
    const p = h.point({ speed: 8, latErr: 30, longErr: 40 });
    const { view } = await h.session(browser, t, { beforeOpen: sendFirst(p), page: { record: ['imagery-info'] } });
    await view.text('status', h.activeStatus(p));

    await pick(view, 'Aerial');
    await view.text('imagery-info', h.AERIAL_LOADED);
    assert.deepEqual(await checkedLayer(view), ['Aerial']);
    const firstRound = aerialRequests(view).length;
    assert.ok(firstRound > 0);
    await h.screenshot(browser, view.page, 'aerial');

    await pick(view, 'Street');
    await view.text('imagery-info', h.STREET_INFO);
    assert.deepEqual(await checkedLayer(view), ['Street']);

    await pick(view, 'Aerial');
    await view.text('imagery-info', h.AERIAL_LOADED);
    assert.ok(aerialRequests(view).length > firstRound, 'picking Aerial again asks for its tiles again');
    assert.deepEqual(await view.history('imagery-info'), [
      h.STREET_INFO,
      h.AERIAL_LOADING,
      h.AERIAL_LOADED,
      h.STREET_INFO,
      h.AERIAL_LOADING,
      h.AERIAL_LOADED,
    ]);
    // Exactly one base map at a time; the marker and circle stay on top of it.
    assert.deepEqual(
      await view.page.evaluate(() => ({
        tileLayers: document.querySelectorAll('.leaflet-tile-pane > .leaflet-layer').length,
        markers: document.querySelectorAll('.leaflet-marker-icon').length,
        circles: document.querySelectorAll('.leaflet-overlay-pane path').length,
        attribution: document.querySelector('.leaflet-control-attribution').textContent.trim(),
      })),
      { tileLayers: 1, markers: 1, circles: 1, attribution: 'Leaflet | Aerial imagery: USDA NAIP / USGS, The National Map' },
    );
  });

  test('no aerial request for a view outside the aerial bounds', async (t) => {
    const outside = h.point({ lat: 40.0, lon: -100.0 });
    const { hub, view } = await h.session(browser, t, { beforeOpen: sendFirst(outside) });
    await view.text('status', h.activeStatus(outside));
    await pick(view, 'Aerial');
    await view.text('imagery-info', h.AERIAL_LOADING);
    const before = view.requests.length;

    // Back inside: the same layer now asks for tiles, and only for tiles that touch the bounds.
    const inside = h.point({ lat: 31.4, lon: -89.7 });
    await h.sendPoints(hub, [inside]);
    await view.text('status', h.activeStatus(inside));
    await view.text('imagery-info', h.AERIAL_LOADED);
    const asked = view.requests.map((r, i) => ({ ...r, i })).filter((r) => r.url.startsWith(EXPORT + '?'));
    assert.ok(asked.length > 0);
    assert.ok(asked.every((r) => r.i >= before), 'nothing asked while the view was outside');
    for (const r of asked) assert.ok(touchesBounds(requestBox(r.url)), JSON.stringify(requestBox(r.url)));
  });

  test('many aerial tiles failing at once: one fall-back to the street map, then a retry', async (t) => {
    let aerial = 'error';
    const p = h.point({ speed: 8 });
    const { view } = await h.session(browser, t, {
      beforeOpen: sendFirst(p),
      page: { record: ['imagery-info'], aerial: () => aerial },
    });
    await view.text('status', h.activeStatus(p));
    await pick(view, 'Aerial');
    await view.text('imagery-info', h.AERIAL_FAILED);
    // Every aerial request of that view has ended before the line is judged.
    await h.until(() => aerialRequests(view).every((r) => r.end !== null), 'aerial requests to end');
    assert.ok(aerialRequests(view).length > 4, `${aerialRequests(view).length} aerial tiles asked at once`);
    assert.deepEqual(await view.history('imagery-info'), [h.STREET_INFO, h.AERIAL_LOADING, h.STREET_INFO, h.AERIAL_FAILED]);
    assert.deepEqual(await checkedLayer(view), ['Street']);
    assert.equal(await view.page.evaluate(() => document.querySelectorAll('.leaflet-tile-pane > .leaflet-layer').length), 1);
    await h.morePolls(view, 1);
    assert.equal((await view.texts(['imagery-info']))['imagery-info'], h.AERIAL_FAILED);

    aerial = 'image';
    await pick(view, 'Aerial');
    await view.text('imagery-info', h.AERIAL_LOADED);
    assert.deepEqual(await checkedLayer(view), ['Aerial']);
  });

  test('street tiles that fail are left blank and change nothing', async (t) => {
    const p = h.point({ speed: 8 });
    const { view } = await h.session(browser, t, { beforeOpen: sendFirst(p), page: { record: ['imagery-info'] } });
    await view.page.route(`${h.TILES}/**`, (route) => route.fulfill({ status: 503 }));
    await view.text('status', h.activeStatus(p));
    await view.page.evaluate(() => map.setZoom(13, { animate: false }));
    await h.until(
      () => view.requests.some((r) => r.url.startsWith(`${h.TILES}/13/`) && r.end !== null),
      'failed street tiles',
    );
    await h.morePolls(view, 1);
    assert.deepEqual(await view.history('imagery-info'), [h.STREET_INFO]);
    assert.deepEqual(await checkedLayer(view), ['Street']);
  });
});
