// Reads the sample blog through the proxy in headless Chromium: hidden authors, "X" links,
// alternating classes, links back to the proxy, forged "X" requests in images that list nobody,
// hiding an author with a click, a restart, a click undone, and the list page's Remove.
//
// node filter_test.mjs --proxy PATH --blog PATH --blog-host HOST [--shots DIR]
// Exits 0 when every check passed, 1 on the first failed check, 77 (skipped) when Chromium or
// playwright-core is not installed. Screenshots go to --shots (default: a temp directory).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  accepts,
  CHROMIUM,
  CHROMIUM_ARGS,
  freePort,
  lastOutput,
  loadChromium,
  sleep,
  start,
  stop,
  stopAll,
  waitFor,
} from './harness.mjs';

const TIME_LIMIT_MS = 150_000;

function options() {
  const args = process.argv.slice(2);
  const o = {};
  for (let i = 0; i < args.length; i += 2) {
    o[args[i].replace(/^--/, '')] = args[i + 1];
  }
  for (const required of ['proxy', 'blog', 'blog-host']) {
    if (!o[required]) {
      console.error(`usage: node filter_test.mjs --proxy PATH --blog PATH --blog-host HOST [--shots DIR]`);
      process.exit(2);
    }
  }
  o.shots ??= path.join(os.tmpdir(), 'mivrel-browser-shots');
  for (const file of ['proxy', 'blog', 'shots']) {
    o[file] = path.resolve(o[file]);
  }
  return o;
}

const opt = options();
const chromium = await loadChromium('browser test');

// The filter list of the test's mivrel.conf.
const listed = {
  names: ['Grumbleweed', 'Captain Caps'],
  links: ['http://spin-to-win.example/'],
  words: ['casino'],
  urls: ['ads.glimmerbanner.invalid'],
};

let browser = null; // the Chromium context, closed before its profile is removed
const tempDirs = [];

// The comment blocks of a page as the blog sends it, in page order.
function parseBlocks(html) {
  const blocks = [];
  const re = /<div class="((?:white-)?com-blck)" id="([^"]+)"><p>([\s\S]*?)<\/div>/g;
  for (const m of html.matchAll(re)) {
    const line = m[3];
    let name;
    let link = '';
    if (line.startsWith('<a href="')) {
      link = line.slice(9, line.indexOf('"', 9));
      name = line.slice(line.indexOf('>') + 1, line.indexOf('</a>'));
    } else {
      name = line.slice(0, line.indexOf(' |'));
    }
    blocks.push({ id: m[2], name, link, raw: m[0] });
  }
  return blocks;
}

function wholeWord(text, word) {
  const escaped = word.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return new RegExp(`(?<![A-Za-z])${escaped}(?![A-Za-z])`, 'i').test(text);
}

function isHidden(block, names, links) {
  return (
    names.includes(block.name) ||
    (block.link !== '' && links.includes(block.link)) ||
    listed.words.some((w) => wholeWord(block.raw, w))
  );
}

const hex = (text) => Buffer.from(text, 'utf8').toString('hex');

async function main() {
  const blogPort = await freePort();
  const proxyPort = await freePort();
  const origin = `http://127.0.0.1:${proxyPort}`;
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'mivrel-browser-'));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'mivrel-chromium-'));
  tempDirs.push(work, profile);
  fs.mkdirSync(opt.shots, { recursive: true });
  const confPath = path.join(work, 'mivrel.conf');
  fs.writeFileSync(
    confPath,
    [
      `server 127.0.0.1:${blogPort}`,
      'host 127.0.0.1',
      `port ${proxyPort}`,
      ...listed.names.map((n) => `name ${n}`),
      ...listed.links.map((l) => `link ${l}`),
      ...listed.words.map((w) => `cont ${w}`),
      ...listed.urls.map((u) => `xurl ${u}`),
      '',
    ].join('\n'),
  );

  start('sample blog', opt.blog, [String(blogPort)], work);
  await waitFor('the sample blog to listen', () => accepts(blogPort));
  let proxy = start('proxy', opt.proxy, [], work);
  await waitFor('the proxy to listen', () => accepts(proxyPort));

  // What the blog itself sends, with its links pointing at the proxy as they do after the
  // proxy's link rewriting (the word test looks at the rewritten block).
  const rawPages = {};
  const discussions = [
    '/discussion/lighthouse-auction',
    '/discussion/seashell-meters',
    '/discussion/pothole-census',
    '/discussion/photo-contest',
  ];
  for (const p of discussions) {
    const reply = await fetch(`http://127.0.0.1:${blogPort}${p}`);
    const text = (await reply.text()).replaceAll(`="http://${opt['blog-host']}`, `="${origin}`);
    rawPages[p] = parseBlocks(text);
    assert.ok(rawPages[p].length > 0, `the sample blog's ${p} holds comment blocks`);
  }

  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 900, height: 900 },
    args: CHROMIUM_ARGS,
  });
  // Anything the page asks from elsewhere than the proxy is recorded (Chromium's switches let no
  // other name resolve): links and resources that escaped the link rewriting, or scripts that
  // should have been cut out. Nothing is intercepted, since that would turn the browser's cache
  // off: going back shows a page from the history without asking for it again, as for a reader.
  browser = context;
  const escaped = [];
  context.on('request', (request) => {
    if (!request.url().startsWith(`${origin}/`)) {
      escaped.push(request.url());
    }
  });
  const page = context.pages()[0] ?? (await context.newPage());

  // The proxy's own pages have no doctype, so their body fills the window: the picture is cut
  // below their text.
  async function shotOfText(file) {
    const textBottom = await page.evaluate(() => {
      const range = document.createRange();
      range.selectNodeContents(document.body);
      return Math.ceil(range.getBoundingClientRect().bottom);
    });
    await page.screenshot({
      path: path.join(opt.shots, file),
      fullPage: true,
      clip: { x: 0, y: 0, width: 900, height: textBottom + 16 },
    });
  }

  // The proxy's console lines for refused "X" requests after `since` lines of its output.
  const refusals = (since) => proxy.lines.slice(since).filter((l) => / was refused; nothing was listed\.$/.test(l)).length;

  // The X link of a comment's author on the page shown.
  const xLinkOf = (block) => page.locator(`[id="${block.id}"] p a`, { hasText: /^X$/ });

  // The proxy's last statistics line after `since` lines of its output.
  async function statistics(since) {
    let found = null;
    await waitFor('the proxy\'s "posts tested" line', () => {
      const line = proxy.lines.slice(since).find((l) => / posts tested, /.test(l));
      found = line ? line.match(/ (\d+) posts tested, (\d+) removed, ([\d.]+)%$/) : null;
      return found !== null;
    });
    return { tested: Number(found[1]), removed: Number(found[2]), percent: Number(found[3]) };
  }

  // Loads a discussion (or reloads it) and checks it against what the blog sent and the list.
  async function checkDiscussion(pagePath, names, links, load) {
    const since = proxy.lines.length;
    await load();
    assert.equal(page.url(), `${origin}${pagePath}`, 'the page came through the proxy');
    const raw = rawPages[pagePath];
    const expected = raw.filter((b) => !isHidden(b, names, links));
    assert.ok(expected.length >= 2 && expected.length < raw.length, `${pagePath} has hidden and kept comments`);

    const shown = await page.$$eval('div[id]', (divs) =>
      divs
        .filter((d) => d.className.endsWith('com-blck'))
        .map((d) => {
          const first = d.querySelector('p');
          const anchors = [...first.querySelectorAll('a')];
          const xs = anchors.filter((a) => a.textContent === 'X');
          const beforeX = document.createRange();
          beforeX.setStart(first, 0);
          if (xs.length) {
            beforeX.setEndBefore(xs[0]);
          }
          return {
            id: d.id,
            cls: d.className,
            xHrefs: xs.map((a) => a.getAttribute('href')),
            beforeX: xs.length ? beforeX.toString() : '',
            afterX: xs.length ? (xs[0].nextSibling?.textContent ?? '') : '',
            authorAnchor: anchors.length ? [anchors[0].getAttribute('href'), anchors[0].textContent] : [],
            background: getComputedStyle(d).backgroundColor,
          };
        }),
    );
    assert.deepEqual(
      shown.map((b) => b.id),
      expected.map((b) => b.id),
      `${pagePath}: exactly the comments of unlisted authors, in page order`,
    );
    // the names as the browser shows them, entities decoded
    const shownNames = await page.evaluate(
      (names) => names.map((n) => new DOMParser().parseFromString(n, 'text/html').body.textContent),
      expected.map((b) => b.name),
    );
    shown.forEach((b, i) => {
      const author = expected[i];
      if (author.link !== '') {
        assert.deepEqual(b.authorAnchor, [author.link, shownNames[i]], `${pagePath} #${b.id}: the author's link is intact`);
      }
      assert.equal(b.beforeX, `${shownNames[i]} (`, `${pagePath} #${b.id}: the "X" link follows the author's name`);
      assert.equal(b.cls, i % 2 === 0 ? 'com-blck' : 'white-com-blck', `${pagePath} #${b.id}: classes alternate`);
      // the link carries the secret the proxy drew when it started: 32 hexadecimal digits
      assert.equal(b.xHrefs.length, 1, `${pagePath} #${b.id}: one "X" link`);
      const segment = `${origin}/mivrel/filter/${hex(author.name)}00${hex(author.link)}00`;
      assert.ok(
        b.xHrefs[0].startsWith(segment) && /^[0-9a-f]{32}\/$/.test(b.xHrefs[0].slice(segment.length)),
        `${pagePath} #${b.id}: the "X" link names ${author.name} and carries the secret: ${b.xHrefs[0]}`,
      );
      assert.ok(b.afterX.startsWith(') |'), `${pagePath} #${b.id}: the "X" link stands before " |"`);
    });
    // the style sheet came through the proxy too: the two classes look different
    assert.notEqual(shown[0].background, shown[1].background, `${pagePath}: the style sheet was loaded`);

    const hrefs = await page.$$eval('a[href], link[href], script[src]', (els) =>
      els.map((e) => e.getAttribute('href') ?? e.getAttribute('src')),
    );
    const authorLinks = new Set(raw.map((b) => b.link).filter((l) => l !== ''));
    const own = hrefs.filter((h) => !authorLinks.has(h));
    assert.ok(own.length > 3, `${pagePath}: the page has links of its own`);
    for (const h of own) {
      assert.equal(new URL(h, page.url()).origin, origin, `${pagePath}: link ${h} leads back to the proxy`);
    }

    const stats = await statistics(since);
    assert.equal(stats.tested, raw.length, `${pagePath}: posts tested`);
    assert.equal(stats.removed, raw.length - expected.length, `${pagePath}: posts removed`);
    assert.ok(Math.abs(stats.percent - (stats.removed * 100) / stats.tested) < 0.051, `${pagePath}: percentage`);
    return expected;
  }

  const discussion = '/discussion/lighthouse-auction';
  const names = [...listed.names];
  const links = [...listed.links];

  // Comments that hide forged "X" requests in images: the browser fetches them by itself, through
  // the proxy, without the secret. So does a page that learned the secret: Chromium marks such a
  // request as one for an image.
  const forged = '/discussion/photo-contest';
  const confUntouched = fs.readFileSync(confPath);
  const imageReplies = [];
  const noteImage = (response) => {
    if (response.request().resourceType() === 'image' && response.url().includes('/mivrel/filter/')) {
      imageReplies.push(`${response.status()} ${response.url()}`);
    }
  };
  page.on('response', noteImage);
  let since = proxy.lines.length;
  const photoComments = await checkDiscussion(forged, names, links, () => page.goto(`${origin}${forged}`));
  const priya = photoComments.find((b) => b.name === 'Priya Lanternwick');
  assert.ok(priya, `${forged}: Priya Lanternwick's comment is kept`);
  const realX = await xLinkOf(priya).getAttribute('href');
  // the page asks for the real "X" link as a picture, and waits until the browser is done with it
  await page.evaluate(
    (src) =>
      new Promise((resolve) => {
        const image = new Image();
        image.onload = resolve;
        image.onerror = resolve;
        image.src = src;
      }),
    realX,
  );
  await waitFor('the answers to three images', () => imageReplies.length >= 3);
  page.off('response', noteImage);
  assert.deepEqual(
    imageReplies.sort(),
    [
      `403 ${origin}/mivrel/filter/${hex('Marta Quillfeather')}0000/`,
      `403 ${origin}/mivrel/filter/${hex('Priya Lanternwick')}00${hex('http://lanternwick.example/notes/')}00/`,
      `403 ${realX}`,
    ].sort(),
    'the image written with the blog\'s address, the relative one and the one with the secret reached the proxy and were refused',
  );
  await waitFor('three refusal lines from the proxy', () => refusals(since) >= 3);
  assert.equal(refusals(since), 3, 'one refusal line per forged request');
  assert.ok(fs.readFileSync(confPath).equals(confUntouched), 'the forged requests left mivrel.conf untouched');
  console.log(`ok: ${forged}: three "X" requests made by images were refused; mivrel.conf unchanged`);

  const kept = await checkDiscussion(discussion, names, links, () => page.goto(`${origin}${discussion}`));
  console.log(`ok: ${discussion} through the proxy: ${kept.length} of ${rawPages[discussion].length} comments kept`);
  await page.screenshot({ path: path.join(opt.shots, 'demo-before.png'), fullPage: true });

  // Hide a linked author who wrote more than one of the kept comments.
  const target = kept.find((b) => b.link !== '' && kept.filter((o) => o.name === b.name).length > 1);
  assert.ok(target, 'the discussion has a linked author with several kept comments');
  const confBefore = fs.readFileSync(confPath, 'utf8');
  const xLink = xLinkOf(target);
  const commandUrl = await xLink.getAttribute('href');
  await xLink.click();
  await page.waitForURL(commandUrl);
  const confirmation = await page.innerText('body');
  assert.ok(confirmation.includes(`Name "${target.name}" has been added to mivrel.conf.`), `confirmation names ${target.name}`);
  assert.ok(confirmation.includes(`Link "${target.link}" has been added to mivrel.conf.`), `confirmation names ${target.link}`);
  assert.ok(confirmation.includes('Press the [Back] button'), 'confirmation says to go back');
  assert.equal(
    fs.readFileSync(confPath, 'utf8'),
    `${confBefore}name ${target.name}\nlink ${target.link}\n`,
    'the author was appended to mivrel.conf',
  );
  await shotOfText('demo-confirm.png');
  console.log(`ok: clicked "X" of ${target.name}: confirmation page, mivrel.conf appended`);

  names.push(target.name);
  links.push(target.link);
  await page.goBack();
  const after = await checkDiscussion(discussion, names, links, () => page.reload());
  assert.ok(after.length < kept.length - 1, `every comment of ${target.name} is gone`);
  await page.screenshot({ path: path.join(opt.shots, 'demo-after.png'), fullPage: true });
  console.log(`ok: back and reload: ${target.name} hidden, ${after.length} comments kept, classes alternate`);

  // A new proxy reads the appended lines back.
  await stop(proxy);
  proxy = start('proxy', opt.proxy, [], work);
  await waitFor('the restarted proxy to listen', () => accepts(proxyPort));
  assert.ok(proxy.lines.includes(`      name: "${target.name}"`), 'the restarted proxy lists the name');
  assert.ok(proxy.lines.includes(`      link: "${target.link}"`), 'the restarted proxy lists the link');
  const restarted = await checkDiscussion(discussion, names, links, () => page.reload());
  const confAfter = fs.readFileSync(confPath, 'utf8');
  // the "X" link from before the restart carries the old secret: refused, nothing appended
  await page.goto(commandUrl);
  const again = await page.innerText('body');
  assert.ok(again.includes('did not come from a page this proxy served since it last started'), 'an "X" link from before the restart is refused');
  assert.equal(fs.readFileSync(confPath, 'utf8'), confAfter, 'a refused click appends nothing');
  console.log(`ok: after a restart ${target.name} stays hidden, and an old "X" link is refused`);

  // A click undone: the file is byte for byte what it was before, and the author is back.
  await page.goto(`${origin}${discussion}`);
  const undone = restarted.find((b) => b.link !== '');
  const confBeforeUndo = fs.readFileSync(confPath);
  const undoneX = xLinkOf(undone);
  const undoneUrl = await undoneX.getAttribute('href');
  await undoneX.click();
  await page.waitForURL(undoneUrl);
  assert.equal(
    fs.readFileSync(confPath, 'utf8'),
    `${confBeforeUndo}name ${undone.name}\nlink ${undone.link}\n`,
    `the click appended ${undone.name}`,
  );
  since = proxy.lines.length;
  await page.click('button:text-is("Undo")');
  await page.waitForURL(`${origin}/mivrel/remove`);
  assert.ok(
    (await page.innerText('body')).includes(`Removed from mivrel.conf: name "${undone.name}", link "${undone.link}".`),
    'the page says what Undo removed',
  );
  assert.ok(fs.readFileSync(confPath).equals(confBeforeUndo), 'Undo restores mivrel.conf byte for byte');
  for (const [keyword, text] of [['name', undone.name], ['link', undone.link]]) {
    assert.ok(
      proxy.lines.slice(since).some((l) => l.includes(` Removed from mivrel.conf: ${keyword} "${text}" (line `)),
      `the console names the ${keyword} removed`,
    );
  }
  // back through the confirmation page, which the browser shows from its history
  await page.goBack();
  await page.goBack();
  assert.equal(page.url(), `${origin}${discussion}`, 'two steps back lead to the discussion');
  assert.ok(fs.readFileSync(confPath).equals(confBeforeUndo), 'going back past the confirmation lists nothing again');
  const withUndone = await checkDiscussion(discussion, names, links, () => page.reload());
  assert.ok(withUndone.some((b) => b.name === undone.name), `${undone.name} is back`);
  console.log(`ok: clicked "X" of ${undone.name}, Undo, back and reload: ${undone.name} is back, mivrel.conf as before`);

  // The list page shows the file's entries by kind; Remove takes one line out, and that author's
  // comments come back on the next load.
  const confBeforeRemove = fs.readFileSync(confPath, 'utf8');
  const fileLines = confBeforeRemove.split('\n');
  const inFile = (keyword) => fileLines.filter((l) => l.startsWith(`${keyword} `)).map((l) => l.slice(keyword.length + 1));
  await page.goto(`${origin}/mivrel/`);
  const sections = await page.$$eval('h2', (headings) =>
    headings.map((h) => ({
      heading: h.textContent,
      entries: [...h.nextElementSibling.querySelectorAll('li')].map((li) => [
        li.querySelector('code')?.textContent,
        li.querySelector('button')?.textContent,
      ]),
    })),
  );
  const offered = (keyword) => inFile(keyword).map((text) => [text, 'Remove']);
  assert.deepEqual(
    sections,
    [
      { heading: 'Names', entries: offered('name') },
      { heading: 'Links', entries: offered('link') },
      { heading: 'Words and phrases', entries: offered('cont') },
      { heading: 'URL fragments', entries: offered('xurl') },
    ],
    'the list page shows every entry of the file by kind, each with a Remove button',
  );
  assert.ok(
    (await page.innerText('body')).includes(`Server: 127.0.0.1:${blogPort}, host: 127.0.0.1, port: ${proxyPort}`),
    'the list page shows the settings',
  );
  await shotOfText('list-page.png');
  const removed = 'Grumbleweed';
  assert.deepEqual(inFile('name').filter((n) => n === removed), [removed], `mivrel.conf lists ${removed} once`);
  const row = page.locator('li').filter({ has: page.locator('code', { hasText: new RegExp(`^${removed}$`) }) });
  assert.equal(await row.count(), 1, `one row lists ${removed}`);
  await row.locator('button').click();
  await page.waitForURL(`${origin}/mivrel/remove`);
  assert.ok((await page.innerText('body')).includes(`Removed from mivrel.conf: name "${removed}".`), 'the page says what was removed');
  assert.equal(
    fs.readFileSync(confPath, 'utf8'),
    fileLines.filter((l) => l !== `name ${removed}`).join('\n'),
    `mivrel.conf lost the line "name ${removed}" and nothing else`,
  );
  names.splice(names.indexOf(removed), 1);
  const withRemoved = await checkDiscussion(discussion, names, links, () => page.goto(`${origin}${discussion}`));
  assert.ok(withRemoved.some((b) => b.name === removed), `${removed}'s comments are back`);
  console.log(`ok: the list page shows ${sections.reduce((n, s) => n + s.entries.length, 0)} entries; Remove of "${removed}" took out its line, and its comments are back`);

  // The chunked discussion, and the one with the advertising scripts.
  await checkDiscussion('/discussion/seashell-meters', names, links, () => page.goto(`${origin}/discussion/seashell-meters`));
  console.log('ok: the chunked discussion is filtered the same way');
  since = proxy.lines.length;
  await checkDiscussion('/discussion/pothole-census', names, links, () => page.goto(`${origin}/discussion/pothole-census`));
  const adTraces = await page.$$eval('script, .ad', (els) => els.map((e) => e.outerHTML));
  assert.deepEqual(adTraces, [], 'the advertising scripts and their banner are gone');
  assert.ok(
    proxy.lines.slice(since).some((l) => / 2 URLs removed$/.test(l)),
    'the proxy reports the two scripts removed',
  );
  console.log('ok: the advertising scripts are cut out');

  await page.click('#foot a:text-is("About")');
  await page.waitForURL(`${origin}/about`);
  assert.equal(await page.innerText('h1'), 'About the Harbour Lantern', 'a link followed leads to the page through the proxy');
  assert.deepEqual(escaped, [], 'the browser asked nothing of any other address');
  console.log('ok: following a link stays behind the proxy; nothing was asked of another address');

  console.log(`browser test passed; screenshots in ${opt.shots}`);
}

async function cleanUp() {
  if (browser) {
    await Promise.race([browser.close(), sleep(10_000)]);
    browser = null;
  }
  await stopAll();
  for (const dir of tempDirs) {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const watchdog = setTimeout(async () => {
  console.log(`FAILED: browser test: not finished within ${TIME_LIMIT_MS / 1000} s`);
  await cleanUp();
  process.exit(1);
}, TIME_LIMIT_MS);

try {
  await main();
  clearTimeout(watchdog);
  await cleanUp();
  process.exit(0);
} catch (error) {
  clearTimeout(watchdog);
  console.log(`FAILED: browser test: ${error.message}`);
  for (const text of lastOutput()) {
    console.log(text);
  }
  await cleanUp();
  process.exit(1);
}
