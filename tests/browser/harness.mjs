// Pieces shared by the browser tests of the live map page; import them for new cases.
//
//   const browser = await launchBrowser();                        // once per file
//   test('...', async (t) => {
//     const p = point({ lat: 31.4, lon: -89.7, speed: 10 });
//     const { hub, view } = await session(browser, t, {
//       hub: { args: ['-addresses', file] },                      // real roavik-hub, loopback ports
//       beforeOpen: async (hub) => sendPoints(hub, [p]),          // a real batch on the ingest port
//     });                                                         // hub and page end with t
//     await view.text('status', activeStatus(p));                 // waits for the text, no sleeps
//   });
//
// startHub, openPage and sendPoints also work alone (stop the hub and close the view yourself).
// The page's CDN, street tile and aerial requests are answered here from the leaflet package and
// generated images; any other host is refused and fails checkOrigins().
//
// Settings (ctest passes them): ROAVIK_HUB the roavik-hub binary; ROAVIK_SEND_BATCH the send_batch
// tool (without it, batches are framed here as a bare JSON array); ROAVIK_SHOTS the screenshot
// folder; CHROMIUM the browser (default: chromium on PATH); ROAVIK_BROWSER_LOADS page loads at once.
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync, accessSync, constants } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, '../..');
export const leafletDist = path.join(root, 'node_modules/leaflet/dist');

export const CDN = 'https://unpkg.com';
export const CDN_PREFIX = `${CDN}/leaflet@1.9.4/dist/`;
export const TILES = 'https://tile.openstreetmap.org';
export const AERIAL = 'https://imagery.nationalmap.gov';
export const AERIAL_PATH = '/arcgis/rest/services/USGSNAIPImagery/ImageServer/exportImage';

/** Texts of the page, as a person reads them. */
export const WAITING = 'Waiting for the car’s first GPS fix…';
export const STREET_INFO = 'Street map · OpenStreetMap';
export const AERIAL_LOADING =
  'Loading aerial imagery · USDA NAIP / USGS · Photography dates vary; imagery is not live';
export const AERIAL_LOADED =
  'Aerial imagery · USDA NAIP / USGS · Photography dates vary; imagery is not live';
export const AERIAL_FAILED =
  'Aerial imagery could not load. Showing street map; select Aerial to retry.';

function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, name);
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {}
  }
  return null;
}

export function chromiumPath() {
  const found = process.env.CHROMIUM || findOnPath('chromium') || findOnPath('chromium-browser');
  if (!found) throw new Error('chromium not found: install it or set CHROMIUM');
  return found;
}

/** Debian's chromium, headless, with a fresh profile and no traffic of its own. */
export function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      // Loopback and intercepted requests only: never a proxy from the environment.
      '--no-proxy-server',
    ],
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function httpUp(origin) {
  try {
    const response = await fetch(`${origin}/api/location`);
    await response.arrayBuffer();
    // A hub with view tokens answers 401 here: it is up all the same.
    return response.ok || response.status === 401;
  } catch {
    return false;
  }
}

/**
 * Page loads are what costs a small machine most (a renderer, Leaflet, a screen of tiles), so
 * each test process runs only a few at once; tests that merely wait on polls overlap freely.
 * ROAVIK_BROWSER_LOADS overrides the number.
 */
const loadSlots = Number(process.env.ROAVIK_BROWSER_LOADS) || Math.max(1, Math.floor(os.availableParallelism() / 4));
let loadsRunning = 0;
const loadQueue = [];
export async function withLoadSlot(fn) {
  if (loadsRunning >= loadSlots) await new Promise((r) => loadQueue.push(r));
  loadsRunning++;
  try {
    return await fn();
  } finally {
    loadsRunning--;
    loadQueue.shift()?.();
  }
}

/** Resolves when cond() is truthy; cond is polled, never a fixed sleep. */
export async function until(cond, what, limitMs = 60000) {
  const start = Date.now();
  for (;;) {
    const value = await cond();
    if (value) return value;
    if (Date.now() - start > limitMs) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Hubs still running when the test process ends (a failed assertion) are stopped by pid.
const running = new Set();
process.on('exit', () => {
  for (const child of running) {
    try {
      process.kill(child.pid, 'SIGKILL');
    } catch {}
  }
});

function launchHub(binary, ingestPort, httpPort, args, env) {
  const child = spawn(
    binary,
    ['-ingest', `127.0.0.1:${ingestPort}`, '-http', `127.0.0.1:${httpPort}`, ...args],
    { env: { ...process.env, TZ: 'America/Chicago', ...env }, stdio: ['ignore', 'pipe', 'pipe'] },
  );
  const hub = { child, log: '', exited: false };
  child.stdout.on('data', (d) => (hub.log += d));
  child.stderr.on('data', (d) => (hub.log += d));
  running.add(child);
  child.on('exit', () => {
    hub.exited = true;
    running.delete(child);
  });
  return hub;
}

/**
 * Starts the real roavik-hub on free loopback ports and waits until it answers HTTP.
 * args replace the default options -addresses '' -geocoder '' (no address lookups); env adds
 * environment variables (TZ is America/Chicago unless given, so times carry an offset).
 * The result: origin, ingestPort, httpPort, stop() (by pid), restart() on the same ports,
 * location() (the parsed location document, fetched with headers) and log (its standard error so
 * far).
 */
export async function startHub({ args = ['-addresses', '', '-geocoder', ''], env = {}, headers = {} } = {}) {
  const binary = process.env.ROAVIK_HUB;
  if (!binary) throw new Error('set ROAVIK_HUB to the roavik-hub binary');
  for (let attempt = 0; ; attempt++) {
    const ingestPort = await freePort();
    const httpPort = await freePort();
    const origin = `http://127.0.0.1:${httpPort}`;
    const hub = {
      ingestPort,
      httpPort,
      origin,
      proc: null,
      get log() {
        return this.proc.log;
      },
      get pid() {
        return this.proc.child.pid;
      },
      get exited() {
        return this.proc.exited;
      },
      async start() {
        this.proc = launchHub(binary, ingestPort, httpPort, args, env);
        await until(async () => this.proc.exited || (await httpUp(origin)), 'roavik-hub to answer');
        return !this.proc.exited;
      },
      async stop() {
        if (this.proc.exited) return;
        const done = new Promise((r) => this.proc.child.once('exit', r));
        try {
          process.kill(this.proc.child.pid, 'SIGTERM');
          // A hub that a test stopped with SIGSTOP takes the signal only once it runs again.
          process.kill(this.proc.child.pid, 'SIGCONT');
        } catch {}
        await done;
      },
      async restart() {
        await this.stop();
        // The ports were ours a moment ago; give a lingering socket a few tries.
        for (let i = 0; i < 50; i++) if (await this.start()) return;
        throw new Error(`roavik-hub did not come back on its ports:\n${this.log}`);
      },
      async location() {
        const response = await fetch(`${origin}/api/location`, { headers });
        return response.json();
      },
    };
    if (await hub.start()) return hub;
    if (attempt >= 4) throw new Error(`roavik-hub did not start:\n${hub.log}`);
  }
}

let lastStamp = 0;
const nextStamp = () => (lastStamp = Math.max(lastStamp + 1, Date.now()));
const stampOnSend = new WeakSet();
/**
 * One DataPoint in its JSON form. Without a timestamp the point is stamped when sendPoints sends
 * it (the current time, strictly rising), so it arrives fresh however long a test queued it.
 */
export function point({ lat = 31.4, lon = -89.7, speed = null, latErr = 0, longErr = 0, alt = 0, timestamp } = {}) {
  const p = {
    Speed: speed,
    Timestamp: timestamp ?? nextStamp(),
    Lat: lat,
    LatErr: latErr,
    Long: lon,
    LongErr: longErr,
    Alt: alt,
    AltErr: 0,
  };
  if (timestamp === undefined) stampOnSend.add(p);
  return p;
}

function uvarint(n) {
  if (n < 128) return Buffer.from([n]);
  const bytes = [];
  for (let v = BigInt(n); v > 0n; v >>= 8n) bytes.unshift(Number(v & 0xffn));
  return Buffer.from([256 - bytes.length, ...bytes]);
}

/** One framed message carrying payload, as the collector writes it. */
export function frame(payload) {
  const body = Buffer.concat([Buffer.from([0x0a, 0x00]), uvarint(payload.length), payload]);
  return Buffer.concat([uvarint(body.length), body]);
}

function sendRaw(port, bytes) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.end(bytes));
    socket.on('error', reject);
    socket.on('close', resolve);
  });
}

function sendWithTool(tool, port, json) {
  return new Promise((resolve, reject) => {
    const child = spawn(tool, ['127.0.0.1', String(port)], { stdio: ['pipe', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => (err += d));
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`send_batch: ${err}`))));
    child.stdin.end(json);
  });
}

/**
 * Sends points as one batch to the hub's ingest port and waits until the location document
 * shows the newest of them (or, with wait false, returns at once).
 */
export async function sendPoints(hub, points, { wait = true } = {}) {
  for (const p of points) if (stampOnSend.has(p)) p.Timestamp = nextStamp();
  const json = JSON.stringify(points);
  const tool = process.env.ROAVIK_SEND_BATCH;
  if (tool) await sendWithTool(tool, hub.ingestPort, json);
  else await sendRaw(hub.ingestPort, frame(Buffer.from(json)));
  if (!wait || points.length === 0) return;
  const newest = Math.max(...points.map((p) => p.Timestamp));
  await until(async () => {
    const doc = await hub.location();
    return doc && doc.point.Timestamp === newest;
  }, `the hub to hold the point stamped ${newest}`);
}

// PNG writer for the generated tiles: enough to give the browser real images.
const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const crc = Buffer.alloc(4);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
/** A 256×256 PNG: a fill with a darker edge, so tile seams show in screenshots. */
export function tilePNG([r, g, b], [er, eg, eb]) {
  const size = 256;
  const raw = Buffer.alloc((size * 3 + 1) * size);
  for (let y = 0; y < size; y++) {
    const row = y * (size * 3 + 1);
    for (let x = 0; x < size; x++) {
      const edge = x < 2 || y < 2 || (x + y) % 64 === 0;
      raw.set(edge ? [er, eg, eb] : [r, g, b], row + 1 + x * 3);
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
const streetTile = tilePNG([236, 232, 220], [200, 196, 186]);
const aerialTile = tilePNG([140, 122, 88], [104, 90, 64]);

const contentTypes = { '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.map': 'application/json' };

/**
 * Opens the page of hub in a new browser context. Options:
 *   cdn: 'serve' (the leaflet package's files), 'block' (network error) or 'tamper' (altered script);
 *   aerial(url): 'image' or 'error' for each aerial export request (default 'image');
 *   beforeGoto(page): called before navigation (Playwright's clock, init scripts, routes);
 *   record: element ids whose every text change is kept, read back by history(id);
 *   location: a location document (or a function giving one per poll) that answers the page's
 *     polls instead of the hub, for values the hub cannot be made to give exactly (a distance of
 *     999.6 m, a label with markup); view.setLocation(doc) changes it, view.setLocation(undefined)
 *     hands the polls back to the hub;
 *   contextOptions: passed to newContext (viewport, locale, timezoneId...).
 * The result: page, requests (every request: {url, method, at, end, failed}), foreign (requests
 * to hosts the page must not talk to; they are refused), consoleErrors, text(id, want), texts(ids), polls(),
 * history(id), checkOrigins(), close().
 */
export function openPage(browser, hub, options = {}) {
  return options.slotHeld ? loadPage(browser, hub, options) : withLoadSlot(() => loadPage(browser, hub, options));
}

async function loadPage(
  browser,
  hub,
  { cdn = 'serve', aerial = () => 'image', beforeGoto, record = [], location, contextOptions = {} },
) {
  const context = await browser.newContext({
    viewport: { width: 1024, height: 768 },
    locale: 'en-US',
    timezoneId: 'UTC',
    ...contextOptions,
  });
  const requests = [];
  const foreign = [];
  const byRequest = new Map();
  context.on('request', (r) => {
    const entry = { url: r.url(), method: r.method(), at: Date.now(), end: null, failed: false };
    byRequest.set(r, entry);
    requests.push(entry);
  });
  context.on('requestfinished', (r) => byRequest.has(r) && (byRequest.get(r).end = Date.now()));
  context.on('requestfailed', (r) => {
    const e = byRequest.get(r);
    if (e) Object.assign(e, { end: Date.now(), failed: true });
  });

  await context.route(
    (url) => url.origin !== hub.origin,
    async (route) => {
      const url = new URL(route.request().url());
      const cors = { 'access-control-allow-origin': '*', 'cache-control': 'no-store' };
      if (url.href.startsWith(CDN_PREFIX)) {
        if (cdn === 'block') return route.abort('internetdisconnected');
        const file = url.pathname.slice(new URL(CDN_PREFIX).pathname.length);
        if (!/^[a-z0-9.-]+(\/[a-z0-9.-]+)?$/i.test(file)) return route.fulfill({ status: 404, headers: cors });
        let body;
        try {
          body = readFileSync(path.join(leafletDist, file));
        } catch {
          return route.fulfill({ status: 404, headers: cors });
        }
        if (cdn === 'tamper' && file === 'leaflet.js') body = Buffer.concat([body, Buffer.from('\n//x\n')]);
        return route.fulfill({ status: 200, body, headers: { ...cors, 'content-type': contentTypes[path.extname(file)] } });
      }
      if (url.origin === TILES && /^\/\d+\/\d+\/\d+\.png$/.test(url.pathname)) {
        return route.fulfill({ status: 200, body: streetTile, headers: { 'content-type': 'image/png', 'cache-control': 'no-store' } });
      }
      if (url.origin === AERIAL && url.pathname === AERIAL_PATH) {
        if (aerial(url) === 'error') return route.fulfill({ status: 500, body: 'unavailable' });
        return route.fulfill({ status: 200, body: aerialTile, headers: { 'content-type': 'image/png', 'cache-control': 'no-store' } });
      }
      foreign.push(url.href);
      return route.abort('blockedbyclient');
    },
  );

  context.setDefaultTimeout(60000);
  const page = await context.newPage();
  const consoleErrors = [];
  page.on('console', (m) => m.type() === 'error' && consoleErrors.push(m.text()));
  if (record.length) {
    await page.addInitScript((ids) => {
      window.__history = Object.fromEntries(ids.map((id) => [id, []]));
      document.addEventListener('DOMContentLoaded', () => {
        for (const id of ids) {
          const el = document.getElementById(id);
          window.__history[id].push(el.textContent);
          // Read each change from its record: several may land in one task.
          new MutationObserver((records) => {
            for (const m of records) {
              if (m.type === 'characterData') window.__history[id].push(m.target.data);
              else if (m.addedNodes.length) {
                window.__history[id].push([...m.addedNodes].map((n) => n.textContent).join(''));
              }
            }
          }).observe(el, { childList: true, characterData: true, subtree: true });
        }
      });
    }, record);
  }
  if (beforeGoto) await beforeGoto(page);
  // Polls reach the hub untouched unless a test fakes the document.
  let fakeDoc = location;
  let faking = false;
  const fake = async () => {
    if (faking) return;
    faking = true;
    await page.route(
      (url) => url.origin === hub.origin && url.pathname === '/api/location',
      (route) =>
        fakeDoc === undefined
          ? route.continue()
          : route.fulfill({
              status: 200,
              contentType: 'application/json',
              headers: { 'cache-control': 'no-store' },
              body: JSON.stringify(typeof fakeDoc === 'function' ? fakeDoc() : fakeDoc) + '\n',
            }),
    );
  };
  if (location !== undefined) await fake();
  await page.goto(hub.origin + '/');
  const view = {
    page,
    context,
    requests,
    foreign,
    consoleErrors,
    /** Waits until element id reads exactly want (a string) or matches it (a RegExp). */
    async text(id, want, timeout = 60000) {
      try {
        await page.waitForFunction(
          ([id, source, flags]) => {
            const el = document.getElementById(id);
            if (!el) return false;
            return flags === null ? el.textContent === source : new RegExp(source, flags).test(el.textContent);
          },
          [id, want instanceof RegExp ? want.source : want, want instanceof RegExp ? want.flags : null],
          { timeout, polling: 50 },
        );
      } catch (err) {
        const got = await page.evaluate((id) => document.getElementById(id)?.textContent, id);
        throw new Error(`#${id}: wanted ${JSON.stringify(String(want))}, got ${JSON.stringify(got)}`);
      }
    },
    /** The texts of several elements at once, by id. */
    texts(ids) {
      return page.evaluate((ids) => Object.fromEntries(ids.map((id) => [id, document.getElementById(id)?.textContent])), ids);
    },
    async setLocation(doc) {
      fakeDoc = doc;
      await fake();
    },
    /** Every text that element id has shown, in order (ids given as record). */
    history(id) {
      return page.evaluate((id) => window.__history[id], id);
    },
    /** Throws unless every request went to the page's own origin, the CDN, tiles or aerial. */
    checkOrigins() {
      const allowed = allowedOrigins(hub);
      const bad = requests.map((r) => r.url).filter((u) => !allowed.has(new URL(u).origin));
      if (bad.length || foreign.length) throw new Error(`requests to other hosts: ${[...bad, ...foreign]}`);
    },
    /** Requests to the location document, in order. */
    polls() {
      return requests.filter((r) => r.url === hub.origin + '/api/location');
    },
    async close() {
      await context.close();
    },
  };
  return view;
}

/**
 * A hub and a page on it for one node:test test t, both ended (and the page's request origins
 * checked) when t ends. beforeOpen(hub) runs between the two, so that points sent there arrive
 * with the page's first poll; pageOptions may be a function of its result.
 */
export async function session(browser, t, { hub: hubOptions = {}, beforeOpen, page: pageOptions = {} } = {}) {
  const hub = await startHub(hubOptions);
  t.after(() => hub.stop());
  // The first points go in only once the page can load at once, so they reach it fresh.
  const { early, view } = await withLoadSlot(async () => {
    const early = beforeOpen ? await beforeOpen(hub) : undefined;
    const options = typeof pageOptions === 'function' ? pageOptions(early) : pageOptions;
    return { early, view: await openPage(browser, hub, { ...options, slotHeld: true }) };
  });
  t.after(async () => {
    await view.close();
    view.checkOrigins();
  });
  return { hub, view, early };
}

/** Resolves once n more polls than now have been answered. */
export async function morePolls(view, n) {
  const done = () => view.polls().filter((r) => r.end !== null).length;
  const seen = done();
  await until(() => done() >= seen + n, `${n} more polls`);
}

/** A location document as the hub writes it, fixed now unless updatedAt says otherwise. */
export function locationDoc(p, nearby, updatedAt = new Date()) {
  return { point: p, updated_at: updatedAt.toISOString(), received_at: new Date().toISOString(), nearby };
}

/** The status line for a fresh fix at point p. */
export const activeStatus = (p) => `GPS active · ${p.Lat.toFixed(5)}, ${p.Long.toFixed(5)}`;

/** Hosts the page may talk to: its own origin, the CDN, the tile and the aerial services. */
export function allowedOrigins(hub) {
  return new Set([hub.origin, CDN, TILES, AERIAL]);
}

export function shotsDir() {
  const dir = process.env.ROAVIK_SHOTS || path.join(root, 'build/browser-shots');
  mkdirSync(dir, { recursive: true });
  return dir;
}

/**
 * Saves a screenshot of page as name.png and checks it is not blank: many colours and no one
 * colour covering nearly everything. The pixels are counted in a page of their own.
 */
export async function screenshot(browser, page, name) {
  const png = await page.screenshot({ fullPage: true });
  const file = path.join(shotsDir(), `${name}.png`);
  writeFileSync(file, png);
  const context = await browser.newContext();
  const counter = await context.newPage();
  const stats = await counter.evaluate(async (data) => {
    const img = new Image();
    img.src = `data:image/png;base64,${data}`;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.width;
    canvas.height = img.height;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const px = ctx.getImageData(0, 0, img.width, img.height).data;
    const counts = new Map();
    for (let i = 0; i < px.length; i += 4) {
      const key = (px[i] << 16) | (px[i + 1] << 8) | px[i + 2];
      counts.set(key, (counts.get(key) || 0) + 1);
    }
    let top = 0;
    for (const n of counts.values()) top = Math.max(top, n);
    return { colours: counts.size, top: top / (px.length / 4), width: img.width, height: img.height };
  }, png.toString('base64'));
  await context.close();
  if (stats.colours < 16 || stats.top > 0.97) {
    throw new Error(`screenshot ${file} looks blank: ${JSON.stringify(stats)}`);
  }
  return { file, ...stats };
}
