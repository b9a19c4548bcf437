// The page's address card against the real hub with a geocoder: "pending" while the service
// holds the lookup, "unavailable" once it failed, and a geocoder address with its attribution.
// The service is a small fake on 127.0.0.1 that answers with a real recorded jsonv2 answer.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import * as h from './harness.mjs';

const parisAnswer = readFileSync(path.join(h.root, 'testdata/nominatim/reverse-jsonv2-paris-2023.json'));
const parisLabel =
  'Starbucks, Rue Quincampoix, Beaubourg, Quartier Saint-Merri, Paris 4e Arrondissement, Paris, ' +
  'Île-de-France, France métropolitaine, 75004, France';
const CARD = ['address', 'address-distance', 'address-source'];

/** mode: 'answer' (the Paris answer), 'fail' (503) or 'hold' (never answers). */
async function fakeGeocoder(t, mode) {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    if (mode === 'hold') return; // the hub's client gives up after 8 s
    if (mode === 'fail') {
      res.writeHead(503, { 'content-type': 'text/plain' });
      res.end('busy\n');
      return;
    }
    res.writeHead(200, { 'content-type': 'application/json; charset=utf-8' });
    res.end(parisAnswer);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(async () => {
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
  });
  return { endpoint: `http://127.0.0.1:${server.address().port}/reverse`, requests };
}

let browser;
before(async () => {
  browser = await h.launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function sessionWith(t, mode, { pointFirst = true } = {}) {
  const fake = await fakeGeocoder(t, mode);
  const p = h.point({ lat: 48.8604, lon: 2.3503, speed: 3 });
  const { hub, view } = await h.session(browser, t, {
    hub: { args: ['-addresses', '', '-geocoder', fake.endpoint] },
    beforeOpen: pointFirst ? async (hub) => (await h.sendPoints(hub, [p]), p) : undefined,
    page: { record: ['address-distance'] },
  });
  if (pointFirst) await view.text('status', h.activeStatus(p));
  else await h.sendPoints(hub, [p]);
  return { fake, hub, view };
}

describe('address card with a geocoder', { concurrency: true }, () => {
  test('a geocoder address with its attribution', async (t) => {
    const { fake, hub, view } = await sessionWith(t, 'answer');
    await view.text('address', parisLabel);
    await view.text('address-distance', /^Approximately \d+ m away · straight-line$/);
    await view.text('address-source', '© OpenStreetMap contributors');
    const nearby = (await hub.location()).nearby;
    assert.equal(nearby.status, 'ready');
    assert.equal(nearby.address.label, parisLabel);
    assert.equal(nearby.address.attribution, '© OpenStreetMap contributors');
    const shown = await view.texts(['address-distance']);
    assert.equal(shown['address-distance'], `Approximately ${Math.round(nearby.address.distance_meters)} m away · straight-line`);
    assert.deepEqual(fake.requests, [
      '/reverse?addressdetails=1&format=jsonv2&lat=48.8604000&lon=2.3503000&zoom=18',
    ]);
  });

  test('pending while the lookup is held, unavailable once it is cut', async (t) => {
    // The held lookup is cut 8 s after it began, and opening a page alone can take longer on a
    // busy machine: the point goes in only once the page is open, so the whole wait is seen.
    const { fake, hub, view } = await sessionWith(t, 'hold', { pointFirst: false });
    await h.until(() => fake.requests.length === 1, 'the lookup to reach the service');
    // The lookup is in flight: the page is answered from memory and says so.
    assert.deepEqual((await hub.location()).nearby, { status: 'pending' });
    await view.text('address-distance', 'No nearby mapped address available', 30000);
    assert.deepEqual((await hub.location()).nearby, { status: 'unavailable' });
    // Polls come every 2 s, so the page showed the wait on its way (read from its record, which
    // does not depend on catching the moment).
    const shown = (await view.history('address-distance')).filter((x, i, all) => x !== all[i - 1]);
    assert.deepEqual(shown.slice(-2), ['Looking up nearby address…', 'No nearby mapped address available']);
    assert.deepEqual(await view.texts(CARD), {
      address: '—',
      'address-distance': 'No nearby mapped address available',
      'address-source': '',
    });
  });

  test('unavailable after the service failed', async (t) => {
    const { fake, hub, view } = await sessionWith(t, 'fail');
    await view.text('address-distance', 'No nearby mapped address available');
    assert.deepEqual((await hub.location()).nearby, { status: 'unavailable' });
    assert.equal(fake.requests.length, 1);
  });
});
