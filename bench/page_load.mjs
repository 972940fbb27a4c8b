// Page loads as a reader feels them: headless Chromium loads a discussion page and its N
// sub-resources from a blog that answers after a delay (delaying_origin.py), directly and through
// the proxy, in a fresh browser context each time, and the table gives the median time from
// navigation start to the end of the load event.
//
// node bench/page_load.mjs [--proxy PATH] [--compare PATH]... [--loads K] [--lat MS,MS...]
//     [--subresources N,N...] [--connect-lat MS] [--blog-host HOST] [--python PATH] [--smoke]
// Defaults: build/mivrel, 5 loads per side, LAT 50 and 100 ms, 10, 30 and 60 sub-resources.
// --compare adds another build of the proxy, measured in the same rounds. --connect-lat sets
// the origin's wait on each new connection apart from LAT, to see what new connections cost. --smoke loads once per
// side at LAT 20 ms with 10 sub-resources. Exits 0 when every load succeeded and every proxied page
// was filtered, 1 otherwise, 2 on bad arguments, 77 (skipped) when Chromium or playwright-core is
// not installed.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  accepts,
  CHROMIUM,
  CHROMIUM_ARGS,
  children,
  freePort,
  lastOutput,
  loadChromium,
  sleep,
  start,
  stop,
  stopAll,
  waitFor,
} from '../tests/browser/harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const USAGE =
  'usage: node bench/page_load.mjs [--proxy PATH] [--compare PATH]... [--loads K] [--lat MS,MS...]\n' +
  '           [--subresources N,N...] [--connect-lat MS] [--blog-host HOST] [--python PATH] [--smoke]';
// Bounds of every wait: one page load, a server coming up, the browser closing.
const LOAD_TIMEOUT_MS = 60_000;
const START_TIMEOUT_MS = 10_000;
const CLOSE_TIMEOUT_MS = 10_000;
// The page's own resources are counted by the Resource Timing buffer, which holds 250 entries.
const MAX_SUBRESOURCES = 200;

function numbers(text, low, high) {
  const list = text.split(',').map(Number);
  if (list.some((n) => !Number.isInteger(n) || n < low || n > high)) {
    console.error(`${text}: whole numbers from ${low} to ${high} expected\n${USAGE}`);
    process.exit(2);
  }
  return list;
}

function options() {
  const o = {
    proxy: path.join(HERE, '..', 'build', 'mivrel'),
    compare: [],
    loads: 5,
    lat: [50, 100],
    subresources: [10, 30, 60],
    'connect-lat': null,
    'blog-host': 'reason.com',
    python: 'python3',
    smoke: false,
  };
  const args = process.argv.slice(2);
  for (let i = 0; i < args.length; ++i) {
    const name = args[i].replace(/^--/, '');
    if (name === 'smoke') {
      o.smoke = true;
      continue;
    }
    const value = args[++i];
    if (!args[i - 1].startsWith('--') || !(name in o) || value === undefined) {
      console.error(USAGE);
      process.exit(2);
    }
    if (name === 'compare') {
      o.compare.push(value);
    } else if (name === 'loads') {
      [o.loads] = numbers(value, 1, 50);
    } else if (name === 'lat') {
      o.lat = numbers(value, 0, 2000);
    } else if (name === 'connect-lat') {
      [o['connect-lat']] = numbers(value, 0, 2000);
    } else if (name === 'subresources') {
      o.subresources = numbers(value, 0, MAX_SUBRESOURCES);
    } else {
      o[name] = value;
    }
  }
  if (o.smoke) {
    Object.assign(o, { lat: [20], subresources: [10], loads: 1 });
  }
  for (const binary of [o.proxy, ...o.compare]) {
    if (!fs.existsSync(binary)) {
      console.error(`no proxy binary at ${binary} (build it first: make build)`);
      process.exit(2);
    }
  }
  return o;
}

const opt = options();
// Rounds per case: the measured ones and, but in a smoke run, one before them that only warms up.
const rounds = opt.loads + (opt.smoke ? 0 : 1);
const chromium = await loadChromium('page-load benchmark');

const tempDirs = [];
let browser = null;

// The sides measured in every round: the blog directly, the proxy, and each build to compare.
function sides() {
  const proxies = [opt.proxy, ...opt.compare].map((binary, i) => ({
    label: i === 0 ? 'proxy' : `compare ${i}`,
    binary: path.resolve(binary),
  }));
  return [{ label: 'direct' }, ...proxies];
}

// The kill file's entries: the typical table of gen_pages.py, drawn partly from the page.
function filterTable(work) {
  execFileSync(opt.python, [path.join(HERE, 'gen_pages.py'), work, '--host', opt['blog-host']], {
    timeout: 60_000,
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  return fs.readFileSync(path.join(work, 'typical.conf'), 'utf8');
}

function stillRunning(child) {
  if (!children.has(child)) {
    throw new Error(`the ${child.label} ended: ${child.lines.slice(-5).join(' / ') || 'no output'}`);
  }
}

// Waits (bounded) until `child` says something matching `pattern`; fails if it ends first.
async function waitForLine(child, what, pattern) {
  let match = null;
  await waitFor(
    what,
    () => {
      stillRunning(child);
      match = child.lines.map((l) => l.match(pattern)).find((m) => m) ?? null;
      return match !== null;
    },
    START_TIMEOUT_MS,
  );
  return match;
}

async function startOrigin(lat) {
  const args = [path.join(HERE, 'delaying_origin.py'), '--lat', String(lat), '--blog-host', opt['blog-host']];
  if (opt['connect-lat'] !== null) {
    args.push('--connect-lat', String(opt['connect-lat']));
  }
  const origin = start(`origin (LAT ${lat} ms)`, opt.python, args, HERE);
  const m = await waitForLine(origin, 'the origin to listen', /^listening on http:\/\/127\.0\.0\.1:(\d+)\/$/);
  origin.port = Number(m[1]);
  return origin;
}

async function startProxy(side, originPort, table, work) {
  const port = await freePort();
  const dir = fs.mkdtempSync(path.join(work, 'proxy-'));
  const conf = [`server 127.0.0.1:${originPort}`, 'host 127.0.0.1', `port ${port}`, table].join('\n');
  fs.writeFileSync(path.join(dir, 'mivrel.conf'), conf);
  const proxy = start(side.label, side.binary, [], dir);
  await waitFor(
    `the ${side.label} to listen`,
    async () => {
      stillRunning(proxy);
      return accepts(port);
    },
    START_TIMEOUT_MS,
  );
  proxy.port = port;
  return proxy;
}

// What the origin counted since its last report: connections, requests, most at once.
async function originCounts(origin) {
  const reply = await fetch(`http://127.0.0.1:${origin.port}/stats`, { signal: AbortSignal.timeout(5_000) });
  return reply.json();
}

// The most intervals [start, end) that overlap at one time.
function mostAtOnce(intervals) {
  const events = intervals.flatMap(([s, e]) => [[s, 1], [e, -1]]).sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  let now = 0;
  let most = 0;
  for (const [, step] of events) {
    now += step;
    most = Math.max(most, now);
  }
  return most;
}

// One load in a fresh context: navigation start to the end of the load event, and what the page
// holds and loaded.
async function loadOnce(url) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    const response = await page.goto(url, { waitUntil: 'load', timeout: LOAD_TIMEOUT_MS });
    await page.waitForFunction(() => performance.getEntriesByType('navigation')[0]?.loadEventEnd > 0, null, {
      timeout: LOAD_TIMEOUT_MS,
    });
    const seen = await page.evaluate(() => {
      const navigation = performance.getEntriesByType('navigation')[0];
      const resources = performance.getEntriesByType('resource');
      const blocks = [...document.querySelectorAll('div[id]')].filter((d) => d.className.endsWith('com-blck'));
      return {
        ms: navigation.loadEventEnd - navigation.startTime,
        onTheWire: [navigation, ...resources].map((e) => [e.requestStart, e.responseEnd]),
        assets: resources.map((e) => ({ url: e.name, status: e.responseStatus })),
        comments: blocks.length,
        xLinks: [...document.querySelectorAll('a')].filter((a) => a.textContent === 'X').length,
        scripts: window.benchScripts ?? 0,
      };
    });
    seen.status = response?.status();
    return seen;
  } finally {
    await Promise.race([context.close(), sleep(CLOSE_TIMEOUT_MS)]);
  }
}

// Fails unless the load fetched the page and exactly its `n` sub-resources from `origin`.
function checkLoad(seen, label, origin, n) {
  const where = `${label}, ${n} sub-resources`;
  if (seen.status !== 200) {
    throw new Error(`${where}: the page came with status ${seen.status}`);
  }
  const own = seen.assets.filter((a) => a.url.startsWith(`${origin}/asset/`) && a.status === 200);
  if (own.length !== n || seen.assets.length !== n) {
    const urls = seen.assets.map((a) => `${a.url} (${a.status})`).join(', ');
    throw new Error(`${where}: ${own.length} of ${n} sub-resources loaded from ${origin}; all: ${urls}`);
  }
  const scripts = own.filter((a) => a.url.endsWith('.js')).length;
  if (seen.scripts !== scripts) {
    throw new Error(`${where}: ${seen.scripts} of ${scripts} scripts ran`);
  }
  if (seen.comments === 0) {
    throw new Error(`${where}: the page shows no comments`);
  }
}

// Fails unless every proxied page was filtered: an "X" link beside the comments kept, and fewer
// comments than the page as the blog sends it.
function checkFiltered(loads, label, n) {
  const direct = loads.direct[0];
  if (direct.xLinks !== 0) {
    throw new Error(`direct, ${n} sub-resources: the blog's own page has "X" links`);
  }
  for (const seen of loads[label]) {
    if (seen.xLinks === 0 || seen.comments >= direct.comments) {
      throw new Error(
        `${label}, ${n} sub-resources: not filtered (${seen.xLinks} "X" links, ` +
          `${seen.comments} of ${direct.comments} comments shown)`,
      );
    }
  }
}

// One case: `opt.loads` rounds in which each side loads the page once, the side that goes first
// moving on every round, after a round that only warms up (not in a smoke run).
async function measureCase(everySide, origin, n) {
  const loads = Object.fromEntries(everySide.map((s) => [s.label, []]));
  for (let round = opt.loads - rounds; round < opt.loads; ++round) {
    const shift = ((round % everySide.length) + everySide.length) % everySide.length;
    for (const side of [...everySide.slice(shift), ...everySide.slice(0, shift)]) {
      const host = `http://127.0.0.1:${side.proxy ? side.proxy.port : origin.port}`;
      await originCounts(origin); // starts the origin's counts afresh
      const seen = await loadOnce(`${host}/discussion/${n}`);
      checkLoad(seen, side.label, host, n);
      seen.origin = await originCounts(origin);
      if (round >= 0) {
        loads[side.label].push(seen);
      }
    }
  }
  for (const side of everySide.slice(1)) {
    checkFiltered(loads, side.label, n);
  }
  return loads;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const milliseconds = (value) => `${Math.round(value).toLocaleString('en-US')} ms`;

const row = (cells) => `| ${cells.join(' | ')} |`;

// The table of medians, the proxy and each build compared beside the direct loads.
function printTimes(everySide, results) {
  const proxies = everySide.slice(1);
  const heads = ['LAT', 'sub-resources', 'direct'];
  for (const s of proxies) {
    heads.push(s.label === 'proxy' ? 'through the proxy' : `through ${s.label}`, 'ratio');
  }
  const connecting = opt['connect-lat'] === null ? 'LAT' : `${opt['connect-lat']} ms`;
  console.log(`\nMedian of ${opt.loads} loads, navigation start to the end of the load event; the origin waits`);
  console.log(`LAT before each reply and ${connecting} more on each new connection:\n`);
  console.log(`${row(heads)}\n|${heads.map(() => '---|').join('')}`);
  for (const { lat, n, loads } of results) {
    const direct = median(loads.direct.map((s) => s.ms));
    const cells = proxies.flatMap((s) => {
      const proxied = median(loads[s.label].map((x) => x.ms));
      return [milliseconds(proxied), (proxied / direct).toFixed(1)];
    });
    console.log(row([`${lat} ms`, n, milliseconds(direct), ...cells]));
  }
  console.log('');
  for (const s of proxies) {
    console.log(`${s.label}: ${s.binary}`);
  }
}

// Where the time goes: how many connections reached the origin and how many requests ran at once.
function printConnections(everySide, results) {
  console.log('\nPer load, medians: connections that carried a request to the origin, the most requests in');
  console.log('flight at once at the origin and in the browser (request sent to reply received); min / max time:\n');
  const heads = ['LAT', 'sub-resources', 'side', 'connections to the origin', 'at once at the origin',
    'at once in the browser', 'min / max'];
  console.log(`${row(heads)}\n|${heads.map(() => '---|').join('')}`);
  for (const { lat, n, loads } of results) {
    for (const s of everySide) {
      const of = (f) => median(loads[s.label].map(f));
      const times = loads[s.label].map((x) => x.ms);
      const spread = `${milliseconds(Math.min(...times))} / ${milliseconds(Math.max(...times))}`;
      const connections = of((x) => x.origin.connections);
      const atOrigin = of((x) => x.origin.peak_in_flight);
      console.log(row([`${lat} ms`, n, s.label, connections, atOrigin, of((x) => mostAtOnce(x.onTheWire)), spread]));
    }
  }
}

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'mivrel-page-load-'));
  tempDirs.push(work);
  const table = filterTable(work);
  const everySide = sides();
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    timeout: START_TIMEOUT_MS * 3,
  });
  const results = [];
  for (const lat of opt.lat) {
    const origin = await startOrigin(lat);
    for (const side of everySide.slice(1)) {
      side.proxy = await startProxy(side, origin.port, table, work);
    }
    for (const n of opt.subresources) {
      const loads = await measureCase(everySide, origin, n);
      results.push({ lat, n, loads });
      const medians = everySide.map((s) => `${s.label} ${milliseconds(median(loads[s.label].map((x) => x.ms)))}`);
      console.log(`LAT ${lat} ms, ${n} sub-resources: ${medians.join(', ')}`);
    }
    for (const side of everySide.slice(1)) {
      await stop(side.proxy);
    }
    await stop(origin);
  }
  printTimes(everySide, results);
  printConnections(everySide, results);
}

async function cleanUp() {
  if (browser) {
    await Promise.race([browser.close(), sleep(CLOSE_TIMEOUT_MS)]);
    browser = null;
  }
  await stopAll();
  for (const dir of tempDirs) {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Every load is bounded; this bounds the whole run, however many loads it makes.
const cases = opt.lat.length * opt.subresources.length;
const timeLimitMs = 60_000 + cases * sides().length * rounds * 30_000;
const watchdog = setTimeout(async () => {
  console.log(`FAILED: page-load benchmark: not finished within ${timeLimitMs / 1000} s`);
  await cleanUp();
  process.exit(1);
}, timeLimitMs);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, async () => {
    await cleanUp();
    process.exit(1);
  });
}

try {
  await main();
  clearTimeout(watchdog);
  await cleanUp();
  process.exit(0);
} catch (error) {
  clearTimeout(watchdog);
  console.log(`FAILED: page-load benchmark: ${error.message}`);
  for (const text of lastOutput()) {
    console.log(text);
  }
  await cleanUp();
  process.exit(1);
}
