// The station's page in headless Chromium (Debian's), driven over the DevTools protocol by
// puppeteer-core, against web_station_fixture: a station on four emulated devices, the third of
// which stops answering half-way through its write. The page must show what the station shows,
// change without a reload, say plainly when it has lost the station, and find it again by itself.
//
// TORV_WEB_FIXTURE: the fixture program. TORV_WEB_SCREENSHOT: where the picture for the README
// goes (default: torv-station-web.png here). TORV_CHROMIUM: the browser (default /usr/bin/chromium).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const fixturePath = process.env.TORV_WEB_FIXTURE;
const screenshotPath = process.env.TORV_WEB_SCREENSHOT || 'torv-station-web.png';
const browserPath = process.env.TORV_CHROMIUM || '/usr/bin/chromium';

// The browser runs in a process group of its own; should this test be killed (a time-out, Ctrl-C
// while it waits), the kernel ends the browser with it rather than leaving it running.
function dyingWithUs(browser) {
  if (!existsSync('/usr/bin/setpriv')) return browser;
  const dir = mkdtempSync(path.join(tmpdir(), 'torv-browser-'));
  const wrapper = path.join(dir, 'browser');
  writeFileSync(wrapper, `#!/bin/sh\nexec /usr/bin/setpriv --pdeathsig KILL -- '${browser.replaceAll("'", "'\\''")}' "$@"\n`,
    { mode: 0o700 });
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  return wrapper;
}
const chromiumPath = dyingWithUs(browserPath);
const kWait = 60000;

// The fixture as a child process, spoken to line by line.
class Fixture {
  constructor(args) {
    this.child = spawn(fixturePath, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = [];
    this.waiters = [];
    let partial = '';
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => {
      partial += chunk;
      let end;
      while ((end = partial.indexOf('\n')) >= 0) {
        this.lines.push(partial.slice(0, end));
        partial = partial.slice(end + 1);
      }
      this.waiters = this.waiters.filter((waiter) => !waiter());
    });
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
  }

  nextLine(match) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`fixture said no "${match}"`)), kWait);
      const look = () => {
        const index = this.lines.findIndex((line) => line.startsWith(match));
        if (index < 0) return false;
        clearTimeout(timer);
        resolve(this.lines.splice(0, index + 1)[index]);
        return true;
      };
      if (!look()) this.waiters.push(look);
    });
  }

  async port() {
    return Number((await this.nextLine('listening ')).split(' ')[1]);
  }

  async send(command) {
    this.child.stdin.write(`${command}\n`);
    await this.nextLine('ok');
  }

  async quit() {
    this.child.stdin.end('quit\n');
    await this.exited;
  }
}

// What the page shows of each tile, by label.
function readTiles(page) {
  return page.$$eval('.tile', (tiles) => Object.fromEntries(tiles.map((tile) => [tile.dataset.label, {
    state: tile.dataset.state,
    stateText: tile.querySelector('.state').textContent,
    port: tile.querySelector('.port').textContent,
    detail: tile.querySelector('.detail').textContent,
    texts: tile.querySelector('.texts').textContent,
    next: tile.querySelector('.next').textContent,
    elapsed: tile.querySelector('.elapsed').textContent,
    band: getComputedStyle(tile.querySelector('.state')).backgroundColor,
  }])));
}

async function slotsFromApi(port) {
  const answer = await fetch(`http://127.0.0.1:${port}/api/v1/slots`);
  return (await answer.json()).slots;
}

test('the page follows the station live, and finds it again after losing it', async () => {
  const profile = mkdtempSync(path.join(tmpdir(), 'torv-chromium-'));
  let fixture = new Fixture(['--devices', '4', '--fail', '2', '--scale', '4']);
  const browser = await puppeteer.launch({
    executablePath: chromiumPath,
    headless: true,
    userDataDir: profile,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-quic', '--disable-dev-shm-usage'],
  });
  try {
    const port = await fixture.port();
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 820 });
    const policyViolations = [];
    page.on('console', (message) => {
      if (/Content.Security.Policy/i.test(message.text())) policyViolations.push(message.text());
    });
    await page.goto(`http://127.0.0.1:${port}/`);

    // At first: four ready devices, live.
    await page.waitForFunction(() => document.querySelectorAll('.tile[data-state="ready"]').length === 4,
      { timeout: kWait });
    assert.equal(await page.$eval('#link', (link) => link.className), 'link live');
    assert.equal(await page.$eval('#title', (title) => title.textContent), 'bench-station');
    let tiles = await readTiles(page);
    assert.deepEqual(Object.keys(tiles), ['A1', 'A2', 'A3', 'A4']);
    assert.equal(tiles.A1.stateText, 'READY');
    assert.equal(tiles.A1.port, 'port 1-1');
    assert.equal(tiles.A1.band, 'rgb(21, 101, 192)');
    assert.equal(tiles.A1.next, (await slotsFromApi(port)).find((slot) => slot.label === 'A1').next);
    await page.evaluate(() => { window.notReloaded = true; });

    // Updating: words, colour and progress as the window has them, without a reload.
    await fixture.send('start');
    await page.waitForFunction(
      () => [...document.querySelectorAll('.tile .state')].some((state) => /^UPDATING [1-9]0 %$/.test(state.textContent)),
      { timeout: kWait });
    tiles = await readTiles(page);
    const running = Object.values(tiles).find((tile) => tile.state === 'updating');
    assert.ok(running, 'a tile shows its update running');
    assert.equal(running.band, 'rgb(249, 168, 37)');
    assert.match(running.elapsed, /^elapsed \d+:\d\d$/);
    assert.equal(running.next, 'Leave it plugged in.');

    // The end: three OK, one failed with the tool's texts, word for word as the station has them.
    await page.waitForFunction(
      () => document.querySelectorAll('.tile[data-state="ok"]').length === 3 &&
        document.querySelectorAll('.tile[data-state="failed"]').length === 1,
      { timeout: 4 * kWait });
    tiles = await readTiles(page);
    const slots = await slotsFromApi(port);
    for (const slot of slots) {
      assert.equal(tiles[slot.label].texts, slot.texts.join('\n'), slot.label);
      assert.equal(tiles[slot.label].stateText, slot.stateText, slot.label);
    }
    assert.equal(tiles.A3.stateText, 'FAILED');
    assert.equal(tiles.A3.band, 'rgb(198, 40, 40)');
    assert.ok(tiles.A3.texts.length > 0, 'the failure says what went wrong');
    assert.match(tiles.A3.next, /Retry/);
    assert.equal(tiles.A1.stateText, 'OK');
    assert.match(tiles.A1.texts, /Update OK!/);
    assert.equal(tiles.A1.next, 'Done: unplug it and plug in the next one.');
    assert.equal(await page.$eval('#ok', (count) => count.textContent), '3');
    assert.equal(await page.$eval('#failed', (count) => count.textContent), '1');

    // For the line: the time of day, first-pass yield and the units done last, from the log.
    assert.match(await page.$eval('#clock', (clock) => clock.textContent), /\d{1,2}[:.]\d\d/);
    await page.waitForFunction(() => document.querySelectorAll('#recent li').length === 4, { timeout: kWait });
    assert.equal(await page.$eval('#fpy', (fpy) => fpy.textContent), '75 %');
    assert.equal(await page.$eval('#fpyBasis', (basis) => basis.textContent), '3 of 4 units');
    const recent = await page.$$eval('#recent li .what', (items) => items.map((item) => item.textContent));
    assert.equal(recent.filter((line) => /\sA3\s+BENCH-1003\s+FAILED$/.test(line)).length, 1, recent.join('\n'));
    assert.equal(recent.filter((line) => /\sOK$/.test(line)).length, 3, recent.join('\n'));
    // A serial's history, typed into the box.
    await page.type('#serial', 'BENCH-1003');
    await page.click('#find button');
    await page.waitForFunction(() => document.querySelectorAll('#history li').length === 1, { timeout: kWait });
    assert.match(await page.$eval('#history li .what', (item) => item.textContent), /A3\s+BENCH-1003\s+FAILED$/);
    assert.equal(await page.$eval('#historyNote', (note) => note.textContent), '1 record of BENCH-1003, newest first.');
    await page.$eval('#serial', (box) => { box.value = ''; });
    await page.type('#serial', 'NOT-HERE');
    await page.click('#find button');
    await page.waitForFunction(() => /^No record of NOT-HERE/.test(document.getElementById('historyNote').textContent),
      { timeout: kWait });

    // A screen reader hears the results, not every progress step: the tiles are no live region,
    // and what is announced names results only.
    assert.equal(await page.$eval('#tiles', (host) => host.getAttribute('aria-live')), null);
    const announced = await page.$eval('#announce', (region) => region.textContent);
    assert.match(announced, /(OK|FAILED)/);
    assert.doesNotMatch(announced, /UPDATING/);

    // Small text (under 18.66 px bold, 24 px otherwise) stands out from what is behind it 4.5:1.
    const lowContrast = await page.evaluate(() => {
      const channel = (value) => {
        const c = value / 255;
        return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      };
      const parse = (color) => (color.match(/[\d.]+/g) || []).map(Number);
      const luminance = ([r, g, b]) => 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
      const backgroundOf = (element) => {
        for (let at = element; at; at = at.parentElement) {
          const color = parse(getComputedStyle(at).backgroundColor);
          if (color.length === 3 || (color.length === 4 && color[3] === 1)) return color.slice(0, 3);
        }
        return [255, 255, 255];
      };
      const faults = [];
      for (const element of document.querySelectorAll('body *')) {
        const style = getComputedStyle(element);
        const ownText = [...element.childNodes].some((node) => node.nodeType === 3 && node.textContent.trim());
        if (!ownText || element.closest('[hidden]') || element.closest('.visually-hidden') ||
            style.visibility === 'hidden' || style.display === 'none') continue;
        const size = parseFloat(style.fontSize);
        const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
        if (large) continue;
        const a = luminance(parse(style.color));
        const b = luminance(backgroundOf(element));
        const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
        if (ratio < 4.5) faults.push(`${element.className || element.tagName}: ${ratio.toFixed(2)}`);
      }
      return faults;
    });
    assert.deepEqual(lowContrast, []);

    // A device taken out: its tile empties and keeps the last update's texts.
    await fixture.send('unplug 0');
    await page.waitForFunction(() => document.querySelector('.tile[data-label="A1"]').dataset.state === 'empty',
      { timeout: kWait });
    tiles = await readTiles(page);
    assert.equal(tiles.A1.stateText, 'EMPTY');
    assert.equal(tiles.A1.detail, 'no device');
    assert.match(tiles.A1.texts, /^Last update:\n/);
    assert.equal(await page.evaluate(() => window.notReloaded), true, 'every change came without a reload');
    await page.setViewport({ width: 1280, height: 450 });
    await page.screenshot({ path: screenshotPath });

    // On a phone: one tile under another, each the width of the screen, the failed one first.
    await page.setViewport({ width: 390, height: 844 });
    const boxes = await page.$$eval('.tile', (all) => all.map((tile) => tile.getBoundingClientRect().toJSON()));
    assert.ok(boxes.every((box) => box.left === boxes[0].left && box.width > 300), JSON.stringify(boxes));
    const tops = await page.$$eval('.tile', (all) => Object.fromEntries(
      all.map((tile) => [tile.dataset.label, tile.getBoundingClientRect().top])));
    assert.ok(Object.entries(tops).every(([label, top]) => label === 'A3' || tops.A3 < top), JSON.stringify(tops));

    // On a wall screen the text grows with the width.
    const textSize = () => page.$eval('.tile .next', (next) => parseFloat(getComputedStyle(next).fontSize));
    await page.setViewport({ width: 1280, height: 820 });
    const onDesk = await textSize();
    await page.setViewport({ width: 3840, height: 2160 });
    const onWall = await textSize();
    assert.ok(onWall > 1.8 * onDesk, `${onDesk} px on a desk, ${onWall} px on a wall`);

    // The station goes away: the page says so at once and greys the tiles.
    await fixture.quit();
    await page.waitForFunction(() => document.getElementById('link').className === 'link lost', { timeout: kWait });
    assert.match(await page.$eval('#link', (link) => link.textContent), /^Lost the station/);
    assert.equal(await page.$eval('#tiles', (host) => host.classList.contains('stale')), true);

    // It comes back on the same port: the page finds it by itself.
    fixture = new Fixture(['--devices', '2', '--port', String(port)]);
    assert.equal(await fixture.port(), port);
    await page.waitForFunction(
      () => document.getElementById('link').className === 'link live' &&
        document.querySelectorAll('.tile').length === 2 &&
        document.querySelectorAll('.tile[data-state="ready"]').length === 2,
      { timeout: kWait });
    assert.equal(await page.evaluate(() => window.notReloaded), true);
    assert.deepEqual(policyViolations, []);
  } finally {
    await browser.close();
    await fixture.quit();
    rmSync(profile, { recursive: true, force: true });
  }
});

test('the page says how many records wait for the database, and why', async () => {
  const profile = mkdtempSync(path.join(tmpdir(), 'torv-chromium-'));
  // Nothing listens on port 1 here: the database cannot be reached, and the records wait.
  const fixture = new Fixture(['--devices', '2', '--scale', '4', '--records-db',
    'host=127.0.0.1 port=1 connect_timeout=2']);
  const browser = await puppeteer.launch({
    executablePath: chromiumPath,
    headless: true,
    userDataDir: profile,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-quic', '--disable-dev-shm-usage'],
  });
  try {
    const port = await fixture.port();
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${port}/`);
    await page.waitForFunction(() => document.querySelectorAll('.tile[data-state="ready"]').length === 2,
      { timeout: kWait });
    assert.equal(await page.$eval('#records', (line) => line.hidden), true, 'nothing waits yet');

    await fixture.send('start');
    await page.waitForFunction(
      () => document.querySelectorAll('.tile[data-state="ok"]').length === 2 &&
        /^2 records waiting for the database: .+/.test(document.getElementById('records').textContent),
      { timeout: 4 * kWait });
    const shown = await page.$eval('#records', (line) => ({
      text: line.textContent, hidden: line.hidden, held: line.classList.contains('held'),
    }));
    const summary = await (await fetch(`http://127.0.0.1:${port}/api/v1/summary`)).json();
    assert.equal(summary.recordsWaiting, 2);
    assert.match(summary.recordsWaitingReason, /refused/i);
    assert.equal(shown.hidden, false);
    assert.equal(shown.held, true);
    assert.equal(shown.text, `2 records waiting for the database: ${summary.recordsWaitingReason}`);
  } finally {
    await browser.close();
    await fixture.quit();
    rmSync(profile, { recursive: true, force: true });
  }
});
