// Live map page: time from navigation to the first marker drawn, against a bare Leaflet page that
// draws one marker with no polling (the least any Leaflet page needs); bytes on the wire for the
// document and Leaflet; and the poll cadence from the browser's own resource timing.
//
//   ROAVIK_HUB=build/release/server/main/roavik-hub node bench/page_load.mjs [runs]
//
// The CDN and tile services are answered locally (as in the browser tests), so the times leave
// out the network to those hosts: they measure the page and the hub. Playwright's interception
// adds some milliseconds to every request alike, of both pages.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import * as h from '../tests/browser/harness.mjs';

const runs = Number(process.argv[2] || 15);
const BARE = `<!DOCTYPE html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="${h.CDN_PREFIX}leaflet.css" crossorigin="">
<style>#map{height:65vh}</style></head><body><div id="map"></div>
<script src="${h.CDN_PREFIX}leaflet.js" crossorigin=""></script>
<script>const map = L.map('map').setView([31.4, -89.7], 15);
L.tileLayer('${h.TILES}/{z}/{x}/{y}.png', { maxZoom: 19 }).addTo(map);
L.marker([31.4, -89.7]).addTo(map);</script></body></html>`;

// Stamps the moment a marker icon enters the document, on the page's own clock.
const stampMarker = () => {
  new MutationObserver((_, observer) => {
    if (document.querySelector('.leaflet-marker-icon')) {
      window.__markerAt = performance.now();
      observer.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
};

async function timeToMarker(browser, hub, bare) {
  const view = await h.openPage(browser, hub, {
    beforeGoto: async (page) => {
      await page.addInitScript(stampMarker);
      if (bare) {
        await page.route(hub.origin + '/', (route) =>
          route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: BARE }),
        );
      }
    },
  });
  await view.page.waitForFunction(() => window.__markerAt !== undefined);
  const ms = await view.page.evaluate(() => window.__markerAt);
  await view.close();
  return ms;
}

const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(q * xs.length))];

const browser = await h.launchBrowser();
const hub = await h.startHub();
try {
  await h.sendPoints(hub, [h.point({ speed: 10, latErr: 3, longErr: 4 })]);
  await timeToMarker(browser, hub, false);
  await timeToMarker(browser, hub, true);
  const ours = [];
  const bare = [];
  for (let i = 0; i < runs; i++) {
    ours.push(await timeToMarker(browser, hub, false));
    bare.push(await timeToMarker(browser, hub, true));
  }
  const med = (xs) => quantile(xs, 0.5);
  console.log(`navigation to first marker, ${runs} runs each (median / p90 ms):`);
  console.log(`  roavik page   ${med(ours).toFixed(1)} / ${quantile(ours, 0.9).toFixed(1)}`);
  console.log(`  bare Leaflet  ${med(bare).toFixed(1)} / ${quantile(bare, 0.9).toFixed(1)}`);
  console.log(`  ratio roavik/bare (median) ${(med(ours) / med(bare)).toFixed(2)}`);

  const doc = Buffer.from(await (await fetch(hub.origin + '/')).arrayBuffer());
  const sizes = [
    ['document (served as is)', doc],
    ['leaflet.js', readFileSync(path.join(h.leafletDist, 'leaflet.js'))],
    ['leaflet.css', readFileSync(path.join(h.leafletDist, 'leaflet.css'))],
  ];
  console.log('bytes on the wire (body / gzip -9 for comparison):');
  let total = 0;
  let gzTotal = 0;
  for (const [name, body] of sizes) {
    const gz = zlib.gzipSync(body, { level: 9 }).length;
    total += body.length;
    gzTotal += gz;
    console.log(`  ${name.padEnd(24)} ${String(body.length).padStart(7)} / ${String(gz).padStart(6)}`);
  }
  console.log(`  ${'total'.padEnd(24)} ${String(total).padStart(7)} / ${String(gzTotal).padStart(6)}`);
  console.log(`  document share of the total ${((doc.length / total) * 100).toFixed(1)} %`);

  // Poll cadence on one page over a dozen polls.
  const view = await h.openPage(browser, hub);
  await h.morePolls(view, 12);
  const timing = await view.page.evaluate(() =>
    performance
      .getEntriesByType('resource')
      .filter((r) => r.name.endsWith('/api/location'))
      .map((r) => [r.startTime, r.responseEnd]),
  );
  await view.close();
  const gaps = timing.slice(1).map(([start], i) => start - timing[i][1]);
  const periods = timing.slice(1).map(([start], i) => start - timing[i][0]);
  const overlaps = gaps.filter((g) => g < 0).length;
  console.log(`polls: ${timing.length}; overlapping ${overlaps}`);
  console.log(
    `  gap after the previous answer ms: min ${Math.min(...gaps).toFixed(1)} max ${Math.max(...gaps).toFixed(1)}`,
  );
  console.log(
    `  start to start ms: min ${Math.min(...periods).toFixed(1)} max ${Math.max(...periods).toFixed(1)}`,
  );
} finally {
  await hub.stop();
  await browser.close();
}
