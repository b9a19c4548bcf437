// Leaflet from the content-delivery network: integrity hashes that match the npm package, the
// page without a map when the network fails or serves other bytes, and whom the page talks to.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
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

const sendFirst = (p) => async (hub) => (await h.sendPoints(hub, [p]), p);
const NO_MAP = ' · Map failed to load; reload to retry';

describe('leaflet from the CDN', { concurrency: true }, () => {
  test('the integrity hashes in index.html are those of leaflet 1.9.4', () => {
    const html = readFileSync(path.join(h.root, 'server/page/index.html'), 'utf8');
    const pkg = JSON.parse(readFileSync(path.join(h.leafletDist, '../package.json'), 'utf8'));
    assert.equal(pkg.version, '1.9.4');
    for (const [tag, attr, file] of [
      ['link', 'href', 'leaflet.css'],
      ['script', 'src', 'leaflet.js'],
    ]) {
      const tags = [...html.matchAll(new RegExp(`<${tag}\\b[^>]*>`, 'g'))]
        .map((m) => m[0])
        .filter((t) => t.includes(`${attr}="${h.CDN_PREFIX}${file}"`));
      assert.equal(tags.length, 1, `one ${tag} for ${file}`);
      const sri = 'sha384-' + createHash('sha384').update(readFileSync(path.join(h.leafletDist, file))).digest('base64');
      assert.match(tags[0], new RegExp(`\\sintegrity="${sri.replace(/[+/]/g, '\\$&')}"`), file);
      assert.match(tags[0], /\scrossorigin=""/, file);
    }
    // Nothing else is loaded from outside.
    assert.equal([...html.matchAll(/<(script|link)\b[^>]*\b(src|href)="https?:/g)].length, 2);
  });

  test('with the library served: the map, its style sheet and the requests the page makes', async (t) => {
    const p = h.point({ speed: 8, latErr: 3, longErr: 4 });
    const { hub, view } = await h.session(browser, t, { beforeOpen: sendFirst(p) });
    await view.text('status', h.activeStatus(p));
    await view.page.getByRole('radio', { name: 'Aerial', exact: true }).click();
    await view.text('imagery-info', h.AERIAL_LOADED);
    assert.deepEqual(
      await view.page.evaluate(() => ({
        version: L.version,
        overflow: getComputedStyle(document.querySelector('.leaflet-container')).overflow,
      })),
      { version: '1.9.4', overflow: 'hidden' },
    );
    view.checkOrigins();
    const origins = new Set(view.requests.map((r) => new URL(r.url).origin));
    assert.deepEqual([...origins].sort(), [...h.allowedOrigins(hub)].sort());
    // The only request to the page's own server after the page itself is the location document.
    const own = view.requests.filter((r) => new URL(r.url).origin === hub.origin);
    assert.deepEqual([...new Set(own.map((r) => `${r.method} ${new URL(r.url).pathname}`))], ['GET /', 'GET /api/location']);
    assert.ok(view.requests.every((r) => r.url.startsWith('https:') || r.url.startsWith(hub.origin)));
  });

  for (const row of [
    { cdn: 'block', why: 'the network fails' },
    { cdn: 'tamper', why: 'the CDN serves a script with other bytes' },
  ]) {
    test(`no map when ${row.why}: cards and status still work`, async (t) => {
      const { hub, view } = await h.session(browser, t, { page: { cdn: row.cdn } });
      await h.morePolls(view, 1);
      // The waiting text carries no suffix: that comes with a position.
      await view.text('status', h.WAITING);
      const p = h.point({ speed: 10, latErr: 3, longErr: 4 });
      await h.sendPoints(hub, [p]);
      await view.text('status', h.activeStatus(p) + NO_MAP);
      assert.deepEqual(await view.texts(['speed', 'metric', 'address-distance']), {
        speed: '22.4 mph',
        metric: '36.0 km/h',
        'address-distance': 'Address lookup is not configured',
      });
      assert.deepEqual(
        await view.page.evaluate(() => ({
          library: typeof window.L,
          map,
          leaflet: document.querySelectorAll('.leaflet-container, .leaflet-marker-icon').length,
          uncertainty: document.querySelector('#uncertainty > small')?.textContent,
          imagery: document.querySelector('#imagery-info > small')?.textContent,
        })),
        {
          library: 'undefined',
          map: null,
          leaflet: 0,
          uncertainty: 'GPS uncertainty unavailable',
          imagery: h.STREET_INFO,
        },
      );
      assert.ok(!view.requests.some((r) => r.url.startsWith(h.TILES) || r.url.startsWith(h.AERIAL)));
      const script = view.requests.find((r) => r.url === h.CDN_PREFIX + 'leaflet.js');
      if (row.cdn === 'tamper') {
        assert.equal(script.failed, false, 'the bytes arrived');
        assert.ok(view.consoleErrors.some((e) => /integrity/i.test(e)), view.consoleErrors.join('\n'));
      } else {
        assert.equal(script.failed, true);
      }
      // Following still works on the button; there is just no map to move.
      await view.page.click('#follow');
      await view.text('follow', 'Follow car: off');
      if (row.cdn === 'block') await h.screenshot(browser, view.page, 'no-map');
    });
  }
});
