// Opens a written dashboard page in headless Chromium and prints, as one JSON line, how long the browser takes:
// navigation start to DOMContentLoaded, to the first calendar render, to the gallery's first drawing and to the
// first frame after loading; then the time one click on another day takes to redraw the gallery (best of 5).
// Usage: node dashboard_open.mjs <page.html> <date to switch to> [playwright-core folder]
// playwright-core is found at the given folder, else through NODE_PATH (the browser tests install it).
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [pageFile, switchDate, playwrightDir] = process.argv.slice(2);
const require = createRequire(import.meta.url);
const { chromium } = require(playwrightDir || 'playwright-core');

// Marks taken inside the page: when the calendar grid and the gallery first get content, and the first frame
// after DOMContentLoaded.
const MARKS = () => {
  window.__nv = {};
  const seen = (id, key) => {
    const el = document.getElementById(id);
    if (el && el.firstChild && !window.__nv[key]) window.__nv[key] = performance.now();
  };
  new MutationObserver(() => { seen('cal-grid', 'calendar'); seen('gallery-body', 'gallery'); })
    .observe(document, { childList: true, subtree: true });
  document.addEventListener('DOMContentLoaded', () => {
    window.__nv.dcl = performance.now();
    requestAnimationFrame(() => setTimeout(() => { window.__nv.frame = performance.now(); }, 0));
  });
};

const profile = mkdtempSync(path.join(tmpdir(), 'nordvella-bench-chromium-'));
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
  env: { ...process.env, HOME: profile },
});
try {
  const context = await browser.newContext({ locale: 'ja-JP', viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  await page.route('**/*', (route) => (route.request().url().startsWith('file:') ? route.continue() : route.abort()));
  await page.addInitScript(MARKS);
  await page.goto(pathToFileURL(path.resolve(pageFile)).href, { waitUntil: 'domcontentloaded', timeout: 600000 });
  await page.waitForFunction(() => window.__nv && window.__nv.frame, null, { timeout: 600000 });
  const marks = await page.evaluate(() => window.__nv);
  const elements = await page.evaluate(() => document.getElementsByTagName('*').length);
  const switches = [];
  for (let i = 0; i < 5; ++i) {
    switches.push(await page.evaluate(async (date) => {
      const cell = document.querySelector(`.cal-cell[data-date="${date}"]`);
      const today = document.querySelector('.cal-cell.today.has-data');
      if (!cell) return -1;
      const t = performance.now();
      cell.click();
      document.body.getBoundingClientRect();
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const ms = performance.now() - t;
      if (today) today.click();  // back, so that every run switches to a day not shown
      return ms;
    }, switchDate));
  }
  const cards = await page.evaluate(() => document.querySelectorAll('#gallery-body .shot').length);
  console.log(JSON.stringify({
    dcl_ms: marks.dcl, calendar_ms: marks.calendar ?? -1, gallery_ms: marks.gallery ?? -1, open_ms: marks.frame,
    switch_ms: Math.min(...switches), elements, cards,
  }));
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
