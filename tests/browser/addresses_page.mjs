// The page's address card against the real hub with a local address file: "ready" with the
// local attribution near an address, "unavailable" away from every address, and labels shown
// as text (markup in a label is never markup on the page).
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import * as h from './harness.mjs';

const CARD = ['address', 'address-distance', 'address-source'];
const LOCAL = '© OpenStreetMap contributors · local address data';
const capitol = { lat: 32.2988, lon: -90.1848, label: '101 Capitol Street, Jackson, 39201' };
const markup = { lat: 32.31, lon: -90.18, label: '<img src=x onerror="window.hacked=1"> 5 & Co' };

let browser;
let dir;
let file;
before(async () => {
  dir = mkdtempSync(path.join(os.tmpdir(), 'addresses-page-'));
  file = path.join(dir, 'addresses.json');
  writeFileSync(file, JSON.stringify([capitol, markup]) + '\n');
  browser = await h.launchBrowser();
});
after(async () => {
  await browser?.close();
  rmSync(dir, { recursive: true, force: true });
});

async function sessionAt(t, lat, lon) {
  const p = h.point({ lat, lon, speed: 4 });
  const { hub, view } = await h.session(browser, t, {
    // The geocoder setting plays no part once an index is loaded.
    hub: { args: ['-addresses', file, '-geocoder', 'http://127.0.0.1:9/reverse'] },
    beforeOpen: async (hub) => (await h.sendPoints(hub, [p]), p),
  });
  await view.text('status', h.activeStatus(p));
  return { hub, view };
}

describe('address card with a local address file', { concurrency: true }, () => {
  test('ready near an address, then unavailable far from all', async (t) => {
    const { hub, view } = await sessionAt(t, 32.299, -90.185);
    assert.match(hub.log, /Loaded 2 local addresses/);
    await view.text('address', capitol.label);
    await view.text('address-source', LOCAL);
    const nearby = (await hub.location()).nearby;
    assert.equal(nearby.status, 'ready');
    assert.equal(nearby.address.attribution, LOCAL);
    assert.deepEqual(await view.texts(CARD), {
      address: capitol.label,
      'address-distance': `Approximately ${Math.round(nearby.address.distance_meters)} m away · straight-line`,
      'address-source': LOCAL,
    });

    await h.sendPoints(hub, [h.point({ lat: 31.0, lon: -89.0, speed: 4 })]);
    await view.text('address-distance', 'No nearby mapped address available');
    assert.deepEqual((await hub.location()).nearby, { status: 'unavailable' });
    assert.deepEqual(await view.texts(CARD), {
      address: '—',
      'address-distance': 'No nearby mapped address available',
      'address-source': '',
    });
  });

  test('a label with markup is shown as text', async (t) => {
    const { hub, view } = await sessionAt(t, 32.31, -90.18);
    await view.text('address', markup.label);
    assert.equal((await hub.location()).nearby.address.label, markup.label);
    assert.equal(await view.page.evaluate(() => window.hacked ?? null), null);
    assert.equal(await view.page.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0);
  });
});
