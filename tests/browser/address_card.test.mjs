// The nearby-address card of the live map page: the texts for each address status, distances,
// attributions, and labels that carry markup. New nearby sources (a local address file, a
// geocoder) add their real-hub rows to 'address card from the real hub' below.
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

const CARD = ['address', 'address-distance', 'address-source'];
const sendFirst = (p) => async (hub) => (await h.sendPoints(hub, [p]), p);

describe('address card', { concurrency: true }, () => {
  test('address card from the real hub', async (t) => {
    const rows = [
      {
        name: 'no index and no geocoder: disabled',
        hub: { args: ['-addresses', '', '-geocoder', ''] },
        nearby: { status: 'disabled' },
        card: { address: '—', 'address-distance': 'Address lookup is not configured', 'address-source': '' },
      },
    ];
    for (const row of rows) {
      await t.test(row.name, async (t) => {
        const p = h.point({ speed: 3 });
        const { hub, view } = await h.session(browser, t, { hub: row.hub, beforeOpen: sendFirst(p) });
        await view.text('status', h.activeStatus(p));
        assert.deepEqual((await hub.location()).nearby, row.nearby);
        assert.deepEqual(await view.texts(CARD), row.card);
      });
    }
  });

  test('texts for every status and distance', { concurrency: 4 }, async (t) => {
    const hub = await h.startHub();
    t.after(() => hub.stop());
    const osm = '© OpenStreetMap contributors';
    const ready = (label, m, attribution = osm) => ({
      status: 'ready',
      address: { label, distance_meters: m, attribution },
    });
    const rows = [
      { nearby: { status: 'pending' }, card: ['—', 'Looking up nearby address…', ''] },
      { nearby: { status: 'unavailable' }, card: ['—', 'No nearby mapped address available', ''] },
      { nearby: { status: 'disabled' }, card: ['—', 'Address lookup is not configured', ''] },
      { nearby: { status: 'ready' }, card: ['—', 'Address unavailable', ''] },
      { nearby: { status: 'constructor' }, card: ['—', 'Address unavailable', ''] },
      { nearby: {}, card: ['—', 'Address unavailable', ''] },
      { nearby: undefined, card: ['—', 'Address unavailable', ''] },
      {
        nearby: ready('12 Main St, Hattiesburg', 0),
        card: ['12 Main St, Hattiesburg', 'Approximately 0 m away · straight-line', osm],
      },
      { nearby: ready('A', 0.5), card: ['A', 'Approximately 1 m away · straight-line', osm] },
      { nearby: ready('A', 999.4), card: ['A', 'Approximately 999 m away · straight-line', osm] },
      { nearby: ready('A', 999.6), card: ['A', 'Approximately 1000 m away · straight-line', osm] },
      { nearby: ready('A', 1000), card: ['A', 'Approximately 1.0 km away · straight-line', osm] },
      { nearby: ready('A', 12345), card: ['A', 'Approximately 12.3 km away · straight-line', osm] },
      { nearby: ready('', 20), card: ['—', 'Approximately 20 m away · straight-line', osm] },
      { nearby: ready('A', 20, ''), card: ['A', 'Approximately 20 m away · straight-line', ''] },
      {
        nearby: ready('Rue d’Ålesund 5, Pâtisserie “Ça va” — 北京', 42, 'Data © Nominatim/OSM · ODbL'),
        card: [
          'Rue d’Ålesund 5, Pâtisserie “Ça va” — 北京',
          'Approximately 42 m away · straight-line',
          'Data © Nominatim/OSM · ODbL',
        ],
      },
    ];
    await Promise.all(
      rows.map((row, i) =>
        t.test(`${i}: ${JSON.stringify(row.nearby)}`, async () => {
          const p = h.point({ speed: 3 });
          const view = await h.openPage(browser, hub, { location: () => h.locationDoc(p, row.nearby) });
          try {
            await view.text('status', h.activeStatus(p));
            assert.deepEqual(Object.values(await view.texts(CARD)), row.card);
          } finally {
            await view.close();
          }
        }),
      ),
    );
  });

  test('an old fix or a lost connection marks the distance as the last known fix', async (t) => {
    const p = h.point({ speed: 3 });
    const { hub, view } = await h.session(browser, t, { beforeOpen: sendFirst(p) });
    await view.text('status', h.activeStatus(p));
    const nearby = { status: 'ready', address: { label: 'B', distance_meters: 12, attribution: 'x' } };
    await view.setLocation(h.locationDoc(p, nearby, new Date(Date.now() - 40_000)));
    await view.text('status', 'No recent GPS fix · showing last known location');
    await view.text('address-distance', 'Approximately 12 m away · straight-line · last known fix');

    await view.setLocation(() => h.locationDoc(p, nearby));
    await view.text('address-distance', 'Approximately 12 m away · straight-line');
    await view.page.route(hub.origin + '/api/location', (route) => route.abort('connectionrefused'));
    await view.text('status', 'Connection lost · showing last known location');
    assert.deepEqual(await view.texts(CARD), {
      address: 'B',
      'address-distance': 'Approximately 12 m away · straight-line · last known fix',
      'address-source': 'x',
    });
  });

  test('labels and attributions are shown as text, never as markup', async (t) => {
    const p = h.point({ speed: 3 });
    const { view } = await h.session(browser, t, { beforeOpen: sendFirst(p) });
    await view.text('status', h.activeStatus(p));
    const label = '<img src=x onerror="window.pwned=1">Main & 2nd <b>St</b>';
    const attribution = '<a href="javascript:window.pwned=2">OSM</a> &copy;';
    await view.setLocation(() => h.locationDoc(p, { status: "ready", address: { label, distance_meters: 5, attribution } }));
    await view.text('address', label);
    assert.deepEqual(
      await view.page.evaluate(() => ({
        source: document.getElementById('address-source').textContent,
        elements: document.querySelectorAll('.card img, .card b, .card a').length,
        pwned: window.pwned ?? null,
      })),
      { source: attribution, elements: 0, pwned: null },
    );
  });
});
