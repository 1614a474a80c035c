// The pages of bench/web_bench.sh: PAGES pages of the console at URL in one headless chromium,
// each recording, over one window of SECONDS_OPEN, every sample it receives and the moment its
// chart has drawn it; zentravo-web's CPU and RSS (WEB_PID) from /proc over the same window.
//
// The page is measured as it is: a script of this benchmark, run in each page before the page's
// own, wraps JSON.parse (the page parses each event with it) to note each sample's arrival, its
// slave, its t and its wall (the server's clock at the read), and wraps uPlot's constructor to add
// a draw hook to each chart. That hook runs once uPlot has painted the chart's canvas; each sample
// of that chart's slave that has arrived and is now within the data drawn is counted drawn then,
// and its delay is performance.timeOrigin + performance.now() minus its wall. The canvas reaches
// the screen at the next composite, which no page can observe.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';

const require = createRequire(import.meta.url);
const { chromium } = require('../tools/web/node_modules/playwright-core');

const { URL: url, CHROMIUM: executablePath } = process.env;
const pages = Number(process.env.PAGES || 3);
const seconds = Number(process.env.SECONDS_OPEN || 60);
const webPid = process.env.WEB_PID;
const clockTicks = Number(process.env.CLK_TCK || 100);
const timeFactor = Number(process.env.TIME_FACTOR || 1);

function instrument() {
  const bench = { recording: false, arrived: new Map(), delays: [], draws: 0 };
  window.benchRecord = bench;
  const now = () => performance.timeOrigin + performance.now();
  const parse = JSON.parse;
  JSON.parse = function (text, reviver) {
    const event = parse.call(this, text, reviver);
    if (bench.recording && event && event.type === 'sample') {
      let a = bench.arrived.get(event.slave);
      if (!a) bench.arrived.set(event.slave, a = { count: 0, firstT: event.t, lastT: event.t, maxGap: 0, pending: [] });
      a.count++;
      a.maxGap = Math.max(a.maxGap, event.t - a.lastT);
      a.lastT = event.t;
      a.pending.push({ t: event.t / 1000, wall: event.wall });
    }
    return event;
  };
  document.addEventListener('DOMContentLoaded', () => {
    const Chart = window.uPlot;
    window.uPlot = function (options, data, target) {
      const slave = Number(target.parentElement.id.replace('controller-', ''));
      const drawn = (u) => {
        if (!bench.recording) return;
        const at = now();
        bench.draws++;
        const a = bench.arrived.get(slave);
        const x = u.data[0];
        if (!a || x.length === 0) return;
        const last = x[x.length - 1];
        let n = 0;
        while (n < a.pending.length && a.pending[n].t <= last) bench.delays.push(at - a.pending[n++].wall);
        a.pending.splice(0, n);
      };
      const hooks = { ...(options.hooks || {}) };
      hooks.draw = [...(hooks.draw || []), drawn];
      return new Chart({ ...options, hooks }, data, target);
    };
  });
}

function processFigures() {
  const stat = readFileSync(`/proc/${webPid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const status = readFileSync(`/proc/${webPid}/status`, 'utf8');
  const kB = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))[1]);
  // utime and stime, the 14th and 15th fields of stat; the state, the 3rd, is fields[0].
  return { at: performance.now(), ticks: Number(fields[11]) + Number(fields[12]), rss: kB('VmRSS'), peak: kB('VmHWM') };
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
const ms = (v) => v.toFixed(1) + ' ms';

const browser = await chromium.launch({ executablePath, args: ['--no-sandbox'] });
const open = [];
for (let n = 0; n < pages; n++) {
  const context = await browser.newContext();
  await context.addInitScript(instrument);
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForFunction(() => [...document.querySelectorAll('.controller')].length > 0 &&
    [...document.querySelectorAll('.controller')].every((c) => Number(c.dataset.samples) > 0),
  null, { timeout: 10000 * timeFactor });
  open.push(page);
}
// The pages settle into their stream before the window opens.
await new Promise((resolve) => setTimeout(resolve, 2000));

const begin = processFigures();
const starts = [];
for (const page of open) starts.push(await page.evaluate(() => { window.benchRecord.recording = true; return performance.now(); }));
await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
const results = [];
for (const [n, page] of open.entries()) {
  results.push(await page.evaluate((start) => {
    const b = window.benchRecord;
    b.recording = false;
    const window_ = (performance.now() - start) / 1000;
    return {
      window: window_, draws: b.draws, delays: b.delays,
      slaves: [...b.arrived.entries()].sort((x, y) => x[0] - y[0]).map(([slave, a]) => ({
        slave, count: a.count, received: a.count / window_,
        read: (a.count - 1) / ((a.lastT - a.firstT) / 1000), maxGap: a.maxGap, undrawn: a.pending.length })),
    };
  }, starts[n]));
}
const end = processFigures();
await browser.close();

const span = (end.at - begin.at) / 1000;
const cpu = (end.ticks - begin.ticks) / clockTicks;
console.log(`server: window ${span.toFixed(1)} s; CPU ${(100 * cpu / span).toFixed(1)} % of one core ` +
  `(utime+stime ${cpu.toFixed(2)} s); RSS ${begin.rss} kB at the start, ${end.rss} kB at the end, peak ${end.peak} kB`);
const all = [];
for (const [n, r] of results.entries()) {
  const range = (key) => {
    const v = r.slaves.map((s) => s[key]);
    return `${Math.min(...v).toFixed(1)}-${Math.max(...v).toFixed(1)} /s`;
  };
  const d = Float64Array.from(r.delays).sort();
  all.push(...r.delays);
  console.log(`page ${n + 1}: ${r.slaves.length} controllers over ${r.window.toFixed(1)} s; received ${range('received')} ` +
    `each, read ${range('read')} (by the samples' t); largest gap between one controller's samples ` +
    `${Math.max(...r.slaves.map((s) => s.maxGap)).toFixed(1)} ms; ${r.draws} draws; read to drawn: ` +
    `median ${ms(quantile(d, 0.5))}, p99 ${ms(quantile(d, 0.99))}, max ${ms(d[d.length - 1])} ` +
    `(${d.length} samples, ${r.slaves.reduce((t, s) => t + s.undrawn, 0)} not yet drawn at the end)`);
  console.log(`page ${n + 1} per controller: ` + r.slaves.map((s) => `${s.slave}=${s.received.toFixed(2)}`).join(' '));
}
const d = Float64Array.from(all).sort();
console.log(`all pages: read to drawn: median ${ms(quantile(d, 0.5))}, p99 ${ms(quantile(d, 0.99))}, ` +
  `max ${ms(d[d.length - 1])} (${d.length} samples)`);
