// The browser cases of browser_test.sh: each one a page of its own in one headless chromium.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { chromium } = require('../node_modules/playwright-core');

const factor = Number(process.env.TIME_FACTOR || 1);
// Bounds of the waits for a fact; a slower machine only takes longer to see it.
const wait = (ms) => ms * factor;
const { COMMANDS_URL: commandsUrl, WATCH_URL: watchUrl, OBJECT_URL: objectUrl, TOKEN_URL: tokenUrl } = process.env;

async function samplesOf(page, slave) {
  return Number(await page.getAttribute(`#controller-${slave}`, 'data-samples'));
}

async function targetOf(page, slave) {
  return page.evaluate(async (s) => {
    const r = await fetch('/api/registers/read', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ slave: s, register: 0x0102, count: 2 }) });
    const v = (await r.json()).values;
    return ((v[0] << 16) | v[1]);
  }, slave);
}

async function move(page, values) {
  for (const [field, value] of Object.entries(values)) await page.fill('#' + field, String(value));
  await page.click('#start-one');
}

const cases = {
  async 'the page loads against the built-in simulator and lists its controllers'(browser) {
    const page = await browser.newPage();
    await page.goto(commandsUrl);
    await page.waitForSelector('#controller-2', { timeout: wait(5000) });
    assert.equal(await page.isVisible('#simulated'), true);
    assert.deepEqual(await page.$$eval('.controller h3', (hs) => hs.map((h) => h.firstChild.textContent)), ['slave 1', 'slave 2']);
    assert.match(await page.textContent('#line'), /line connected/);
  },
  async 'the chart receives samples'(browser) {
    const page = await browser.newPage();
    await page.goto(commandsUrl);
    await page.waitForFunction(() => Number(document.querySelector('#controller-1')?.dataset.samples) >= 5,
      null, { timeout: wait(5000) });
    const points = await page.evaluate(() => document.querySelectorAll('#controller-1 .u-over').length);
    assert.equal(points, 1, 'no chart drawn');
    assert.ok(await page.$$eval('#trace tbody tr', (rows) => rows.length) > 0, 'no frame in the trace');
  },
  async 'the CSV holds what the page recorded'(browser) {
    const page = await browser.newPage();
    await page.goto(commandsUrl);
    await page.waitForFunction(() => Number(document.querySelector('#controller-2')?.dataset.samples) >= 3,
      null, { timeout: wait(5000) });
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#csv')]);
    const fs = await import('node:fs/promises');
    const lines = (await fs.readFile(await download.path(), 'utf8')).trim().split('\n');
    assert.equal(lines[0], 'time_s,slave,position,speed,current');
    const slaves = new Set(lines.slice(1).map((line) => line.split(',')[1]));
    assert.deepEqual([...slaves].sort(), ['1', '2']);
    for (const line of lines.slice(1)) assert.match(line, /^\d+\.\d{3},[12],-?\d+,-?\d+,-?\d+$/);
  },
  async 'a register write asks first, and writes only when confirmed'(browser) {
    const page = await browser.newPage();
    await page.goto(commandsUrl);
    await page.waitForSelector('#controller-2');
    await page.selectOption('#reg-slave', '2');
    await page.fill('#reg', '0x0106');
    const readA = () => page.evaluate(async () => (await (await fetch('/api/registers/read', { method: 'POST',
      headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ slave: 2, register: 0x0106 }) })).json()).values[0]);
    const before = await readA();
    const asked = [];
    page.once('dialog', (dialog) => { asked.push(dialog.message()); dialog.dismiss(); });
    await page.fill('#reg-value', String(before + 1));
    await page.click('#reg-write');
    assert.deepEqual(asked, [`Write ${before + 1} to register 0x0106 of slave 2?`]);
    assert.equal(await readA(), before);
    page.once('dialog', (dialog) => dialog.accept());
    await page.click('#reg-write');
    await page.waitForFunction(() => document.querySelector('#message').textContent.startsWith('slave 2: register'),
      null, { timeout: wait(5000) });
    assert.equal(await page.textContent('#message'), `slave 2: register 0x0106 = ${before + 1}`);
    assert.equal(await readA(), before + 1);
  },
  async 'a move from the page reaches the target and shows "reached"'(browser) {
    const page = await browser.newPage();
    await page.goto(commandsUrl);
    await page.waitForSelector('#controller-1');
    await move(page, { position: 4000, speed: 100 });
    await page.waitForFunction(() => document.querySelector('#outcome-1').textContent.startsWith('reached'),
      null, { timeout: wait(10000) });
    assert.match(await page.textContent('#outcome-1'), /^reached at 4000/);
    await page.waitForFunction(() => document.querySelector('#controller-1').dataset.position === '4000',
      null, { timeout: wait(2000) });
  },
  async 'start together moves every controller ticked, each to "reached"'(browser) {
    const page = await browser.newPage();
    await page.goto(commandsUrl);
    await page.waitForSelector('#controller-2');
    assert.equal(await page.isDisabled('#start-together'), true, 'enabled with one controller ticked');
    await page.check('.motion-slave[value="2"]');
    assert.equal(await page.isDisabled('#start-one'), true, 'start one enabled with two ticked');
    await page.fill('#position', '-1500');
    await page.fill('#speed', '100');
    await page.click('#start-together');
    for (const slave of [1, 2]) {
      await page.waitForFunction((s) => document.querySelector('#outcome-' + s).textContent.startsWith('reached'),
        slave, { timeout: wait(10000) });
      assert.match(await page.textContent('#outcome-' + slave), /^reached at -1500/);
    }
    assert.equal(await page.textContent('#message'), 'started together: slaves 1, 2 to -1500');
  },
  async 'a scan from the page shows its progress and what it found, and a stop ends it'(browser) {
    const page = await browser.newPage();
    await page.goto(commandsUrl);
    await page.waitForSelector('#controller-2');
    assert.equal(await page.isDisabled('#scan-stop'), true, 'stop enabled with no scan');
    // At rest since the cases before: the scan reads the positions the chart shows.
    const at = [];
    for (const slave of [1, 2]) {
      await page.waitForFunction((s) => document.querySelector('#controller-' + s).dataset.position !== undefined,
        slave, { timeout: wait(5000) });
      at.push(await page.getAttribute('#controller-' + slave, 'data-position'));
    }
    await page.fill('#scan-slaves', '1-4');
    await page.fill('#scan-bauds', '9600, 115200');
    await page.click('#scan-start');
    await page.waitForFunction(() => document.querySelector('#scan-status').textContent.startsWith('scan done'),
      null, { timeout: wait(10000) });
    assert.equal(await page.textContent('#scan-status'), 'scan done: 2 found');
    assert.deepEqual(await page.$$eval('#scan-table tbody tr', (rows) => rows.map((r) => r.textContent)),
      [`1115200 8N1position ${at[0]}`, `2115200 8N1position ${at[1]}`]);
    assert.match(await page.textContent('#scan-refused'), /^cannot scan at 8E1 on this line \(9600, 115200 bit\/s\): /);
    // The line is polled again.
    const after = await samplesOf(page, 1);
    await page.waitForFunction((n) => Number(document.querySelector('#controller-1').dataset.samples) > n + 3,
      after, { timeout: wait(5000) });
    await page.fill('#scan-slaves', '1-247');
    await page.click('#scan-start');
    await page.waitForFunction(() => /^scanning 9600 8N1: slave \d+, \d+ of 247/.test(document.querySelector('#scan-status').textContent),
      null, { timeout: wait(5000) });
    assert.equal(await page.isVisible('#scan-progress'), true);
    assert.ok(await page.getAttribute('#scan-progress', 'max') === String(4 * 247));
    await page.click('#scan-stop');
    await page.waitForFunction(() => document.querySelector('#scan-status').textContent.startsWith('scan stopped'),
      null, { timeout: wait(5000) });
    assert.equal(await page.isDisabled('#scan-start'), false);
  },
  async 'an object in the way shows "blocked"'(browser) {
    const page = await browser.newPage();
    await page.goto(objectUrl);
    await page.waitForSelector('#controller-1');
    assert.equal(await page.isVisible('#simulated'), false);
    await move(page, { position: 9000, speed: 100 });
    await page.waitForFunction(() => /^(blocked|reached|past)/.test(document.querySelector('#outcome-1').textContent),
      null, { timeout: wait(10000) });
    assert.match(await page.textContent('#outcome-1'), /^blocked at \d+, target 9000/);
  },
  async 'a bad value shows its reason and moves nothing'(browser) {
    const page = await browser.newPage();
    await page.goto(commandsUrl);
    await page.waitForSelector('#controller-2');
    await page.uncheck('.motion-slave[value="1"]');
    await page.check('.motion-slave[value="2"]');
    const before = await targetOf(page, 2);
    await move(page, { position: 2500, speed: 150 });
    await page.waitForFunction(() => document.querySelector('#message').textContent !== '', null, { timeout: wait(5000) });
    assert.equal(await page.textContent('#message'), 'bad value for speed: 150 (0 to 100)');
    assert.equal(await page.getAttribute('#message', 'class'), 'error');
    assert.equal(await targetOf(page, 2), before);
    assert.equal(await page.textContent('#outcome-2'), '');
  },
  async 'commands off: the controls are disabled and a move is refused'(browser) {
    const page = await browser.newPage();
    await page.goto(watchUrl);
    await page.waitForSelector('#controller-1');
    assert.equal(await page.isVisible('#commands-off'), true);
    for (const control of ['#start-one', '#start-together', '#position', '#speed', '#reg-write', '#scan-start', '#scan-stop']) {
      assert.equal(await page.isDisabled(control), true, control + ' is enabled');
    }
    const status = await page.evaluate(async () => (await fetch('/api/move', { method: 'POST',
      headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ slaves: [1], position: 100 }) })).status);
    assert.equal(status, 403);
  },
  async 'a page of another origin cannot move a controller'(browser) {
    const page = await browser.newPage();
    await page.goto(watchUrl);  // another port: another origin
    const before = await (async () => { const p = await browser.newPage(); await p.goto(commandsUrl); return targetOf(p, 2); })();
    const outcome = await page.evaluate(async (url) => {
      const body = JSON.stringify({ slaves: [2], position: 1111 });
      const tries = [];
      // Without a preflight: the form-like request the browser sends as it is.
      await fetch(url + 'api/move', { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body })
        .then(() => tries.push('sent'), () => tries.push('failed'));
      // With one: the JSON request, which the console never allows across origins.
      await fetch(url + 'api/move', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body })
        .then((r) => tries.push('read ' + r.status), () => tries.push('blocked'));
      return tries;
    }, commandsUrl);
    assert.deepEqual(outcome, ['sent', 'blocked']);
    const check = await browser.newPage();
    await check.goto(commandsUrl);
    assert.equal(await targetOf(check, 2), before);
  },
  async 'a console with a token: refused without it, the page asks for it and then shows the line'(browser) {
    const page = await browser.newPage();
    await page.goto(tokenUrl);
    await page.waitForSelector('#token-box:not([hidden])', { timeout: wait(5000) });
    assert.equal(await page.textContent('#message'), 'this console needs its token');
    assert.equal(await page.evaluate(async () => (await fetch('/api/events')).status), 401);
    await page.fill('#token', 'page-token');
    await page.click('#token-use');
    await page.waitForFunction(() => Number(document.querySelector('#controller-1')?.dataset.samples) >= 3,
      null, { timeout: wait(5000) });
    assert.equal(await page.isHidden('#token-box'), true);
  },
};

// Run by broker_test.sh against a console in broker mode, with a bridge of two simulated
// controllers, left and right, that takes commands.
const brokerCases = {
  async 'broker mode shows the bridges\' controllers, moves one, and says what is not available'(browser) {
    const page = await browser.newPage();
    await page.goto(process.env.BROKER_URL);
    await page.waitForSelector('#controller-right', { timeout: wait(5000) });
    // In the order the console heard of them.
    assert.deepEqual((await page.$$eval('.controller h3', (hs) => hs.map((h) => h.firstChild.textContent))).sort(), ['left', 'right']);
    await page.waitForFunction(() => document.querySelector('#controller-left .link').textContent === 'online',
      null, { timeout: wait(5000) });
    assert.match(await page.textContent('#line'), /^broker connected/);
    await page.waitForFunction(() => Number(document.querySelector('#controller-left')?.dataset.samples) >= 3,
      null, { timeout: wait(5000) });
    for (const id of ['#scan-unavailable', '#registers-unavailable', '#trace-unavailable']) {
      assert.match(await page.textContent(id), /^not available in broker mode: the bridges' topics carry/);
    }
    for (const id of ['#scan-start', '#reg-read', '#reg-write', '#a', '#b']) assert.equal(await page.isDisabled(id), true, id);
    assert.equal(await page.isHidden('#trace'), true);
    await page.check('.motion-slave[value="left"]');
    await page.uncheck('.motion-slave[value="right"]');
    await move(page, { position: 2500 });
    await page.waitForFunction(() => document.querySelector('#outcome-left').textContent.startsWith('reached'),
      null, { timeout: wait(10000) });
    assert.match(await page.textContent('#outcome-left'), /^reached at 2500/);
    assert.match(await page.textContent('#message'), /^started: left to 2500 \(command test-web-/);
    await move(page, { speed: 150 });
    await page.waitForFunction(() => document.querySelector('#message').textContent.startsWith('bad value'),
      null, { timeout: wait(5000) });
    assert.equal(await page.textContent('#message'), 'bad value for speed: 150 (0 to 100)');
  },
};

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM, args: ['--no-sandbox'] });
let passed = 0;
let failed = 0;
for (const [name, run] of Object.entries(process.env.BROKER_URL ? brokerCases : cases)) {
  const context = await browser.newContext();
  try {
    await run(context);
    console.log('ok   ' + name);
    passed++;
  } catch (error) {
    console.log('FAIL ' + name + ': ' + (error.stack || error));
    failed++;
  } finally {
    await context.close();
  }
}
await browser.close();
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
