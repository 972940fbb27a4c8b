// What the browser test and the page-load benchmark share: Chromium through playwright-core (or
// one "SKIPPED:" line where either is missing), free loopback ports, bounded waits, and child
// processes that are all stopped at the end.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';

export const SKIP = 77;
export const CHROMIUM = '/usr/bin/chromium';

// Chromium's switches: headless, no background traffic, and no name lookups at all: everything a
// page needs comes from 127.0.0.1.
export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
];

export function skip(what, reason) {
  console.log(`SKIPPED: ${what}: ${reason}`);
  process.exit(SKIP);
}

// playwright-core's chromium, from tests/browser/node_modules; exits as skipped where Chromium,
// a recent enough node or playwright-core is missing.
export async function loadChromium(what) {
  if (!fs.existsSync(CHROMIUM)) {
    skip(what, `${CHROMIUM} is not installed (Debian package "chromium")`);
  }
  if (Number(process.versions.node.split('.')[0]) < 20) {
    skip(what, `node ${process.versions.node} is too old for playwright-core (it needs node 20 or newer)`);
  }
  try {
    return (await import('playwright-core')).chromium;
  } catch {
    skip(what, 'playwright-core is not installed in tests/browser/node_modules (run "npm ci" there)');
  }
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits (bounded) until `test` holds; fails with `what` otherwise.
export async function waitFor(what, test, ms = 10_000) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    if (await test()) {
      return;
    }
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// The programs started and not yet ended.
export const children = new Set();

// Starts a program whose standard output and error are collected line by line into `lines`.
export function start(label, file, args, cwd) {
  const child = spawn(file, args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  child.lines = [];
  child.label = label;
  let pending = '';
  const collect = (data) => {
    pending += data.toString('utf8');
    const parts = pending.split('\n');
    pending = parts.pop();
    child.lines.push(...parts);
  };
  child.stdout.on('data', collect);
  child.stderr.on('data', collect);
  child.exited = new Promise((resolve) => {
    child.once('exit', resolve);
    child.once('error', (error) => {
      child.lines.push(`cannot start ${file}: ${error.message}`);
      resolve();
    });
  });
  children.add(child);
  child.exited.then(() => children.delete(child));
  return child;
}

// Ends a child: SIGTERM, and SIGKILL if it has not ended within five seconds.
export async function stop(child) {
  if (child && children.has(child)) {
    child.kill('SIGTERM');
    if ((await Promise.race([child.exited.then(() => true), sleep(5_000)])) !== true) {
      child.kill('SIGKILL');
      await child.exited;
    }
  }
}

export async function stopAll() {
  for (const child of [...children]) {
    await stop(child);
  }
}

// The last lines of every child still running, for a failure report.
export function lastOutput() {
  return [...children].map((c) => `--- last output of the ${c.label}:\n${c.lines.slice(-15).join('\n')}`);
}
