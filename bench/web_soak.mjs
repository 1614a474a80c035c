// The pages of bench/web_soak.sh: PAGES pages of the console at URL in one headless chromium,
// each drawing its samples, held open SECONDS; then each page's sample count, one line each.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { chromium } = require('../tools/web/node_modules/playwright-core');

const { URL: url, CHROMIUM: executablePath } = process.env;
const pages = Number(process.env.PAGES || 3);
const seconds = Number(process.env.SECONDS_OPEN || 600);

const browser = await chromium.launch({ executablePath, args: ['--no-sandbox'] });
const open = [];
for (let n = 0; n < pages; n++) {
  const page = await (await browser.newContext()).newPage();
  await page.goto(url);
  await page.waitForFunction(() => Number(document.querySelector('#controller-1')?.dataset.samples) > 0,
    null, { timeout: 10000 });
  open.push(page);
}
console.log('pages open: ' + pages);
await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
for (const [n, page] of open.entries()) {
  const counts = await page.$$eval('.controller', (cards) => cards.map((c) => c.id + '=' + c.dataset.samples));
  console.log(`page ${n + 1}: ${counts.join(' ')}`);
}
await browser.close();
