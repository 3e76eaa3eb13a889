// Opens a written dashboard page in headless Chromium and checks what a person sees and can do.
// Usage: node dashboard_check.mjs <scenario> <page.html> '<facts as JSON>'
// Exit status 0 when every check of the scenario holds; 1 with the reason on standard error otherwise.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const [scenario, pageFile, factsText = '{}'] = process.argv.slice(2);
const facts = JSON.parse(factsText);

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

const text = (page, selector) => page.locator(selector).textContent();
const texts = (page, selector) => page.locator(selector).allTextContents();
const title = (page) => text(page, '#cal-title');

function monthTitle(ym) {
  const [y, m] = ym.split('-').map(Number);
  return `${y}年${m}月`;
}

function monthAdd(ym, n) {
  const [y, m] = ym.split('-').map(Number);
  const i = y * 12 + (m - 1) + n;
  const ny = Math.floor(i / 12);
  return `${String(ny).padStart(4, '0')}-${String(i - ny * 12 + 1).padStart(2, '0')}`;
}

// Blank cells before day 1 and day cells, as the page's own calendar should lay them out.
function expectedLayout(ym) {
  const [y, m] = ym.split('-').map(Number);
  return { blanks: new Date(y, m - 1, 1).getDay(), days: new Date(y, m, 0).getDate() };
}

async function checkGrid(page, ym) {
  assert.equal(await title(page), monthTitle(ym));
  assert.deepEqual(await texts(page, '.cal-dow'), ['日', '月', '火', '水', '木', '金', '土']);
  assert.equal(await page.locator('.cal-dow.sun').textContent(), '日');
  assert.equal(await page.locator('.cal-dow.sat').textContent(), '土');
  const { blanks, days } = expectedLayout(ym);
  assert.equal(await page.locator('.cal-cell.empty').count(), blanks, 'blank cells before day 1');
  const nums = await texts(page, '.cal-cell .dnum');
  assert.deepEqual(nums, Array.from({ length: days }, (_, i) => String(i + 1)));
}

async function clickUntilDisabled(page, button, limit) {
  let clicks = 0;
  while (!(await page.locator(button).isDisabled())) {
    await page.locator(button).click();
    if (++clicks > limit) throw new Error(`${button} never became disabled`);
  }
  return clicks;
}

const scenarios = {
  // Today has data: selected at load, the panel lists today's users with most time first.
  async today(page) {
    const month = facts.today.slice(0, 7);
    await checkGrid(page, month);
    const today = page.locator('.cal-cell.today');
    assert.equal(await today.count(), 1);
    assert.match(await today.getAttribute('class'), /\bhas-data\b/);
    assert.match(await today.getAttribute('class'), /\bsel\b/);
    assert.equal(await page.locator('.cal-cell.sel').count(), 1);
    assert.equal(await today.locator('.badge').textContent(), facts.todayBadge);
    assert.equal(await today.locator('.who').textContent(), facts.todayUsers.join('・'));
    assert.equal(await text(page, '#cal-detail h3'), `${facts.today} の稼働 — 合計 ${facts.todayBadge}`);
    assert.deepEqual(await texts(page, '#cal-detail .u .un'), facts.todayUsers);
    assert.deepEqual(await texts(page, '#cal-detail .u .ut'), facts.todayUserTotals);
    assert.deepEqual(await texts(page, '#cal-detail .sl'), facts.todayLines);
    assert.equal(await text(page, '#cal-stat'), facts.stat);
    assert.equal(await page.locator('.cal-cell.has-data').count(), 2);

    // A click on the other green day moves the selection and fills the panel.
    const other = page.locator(`.cal-cell[data-date="${facts.other}"]`);
    await other.click();
    assert.match(await other.getAttribute('class'), /\bsel\b/);
    assert.doesNotMatch(await today.getAttribute('class'), /\bsel\b/);
    assert.equal(await page.locator('.cal-cell.sel').count(), 1);
    assert.equal(await text(page, '#cal-detail h3'), `${facts.other} の稼働 — 合計 ${facts.otherBadge}`);
    assert.deepEqual(await texts(page, '#cal-detail .u .un'), facts.otherUsers);
    assert.deepEqual(await texts(page, '#cal-detail .sl'), facts.otherLines);
    // A day without data does nothing.
    const plain = page.locator('.cal-cell:not(.has-data):not(.empty)').first();
    await plain.click();
    assert.equal(await text(page, '#cal-detail h3'), `${facts.other} の稼働 — 合計 ${facts.otherBadge}`);

    // Month buttons: one forward, back again; the panel keeps what it shows, the grid has no selection.
    await page.locator('#cal-next').click();
    await checkGrid(page, monthAdd(month, 1));
    assert.equal(await page.locator('.cal-cell.sel').count(), 0);
    assert.equal(await page.locator('.cal-cell.has-data').count(), 0);
    assert.equal(await text(page, '#cal-stat'), 'この月の稼働日: 0日 ／ 合計 0s');
    assert.equal(await text(page, '#cal-detail h3'), `${facts.other} の稼働 — 合計 ${facts.otherBadge}`);
    await page.locator('#cal-prev').click();
    await checkGrid(page, month);
    assert.equal(await page.locator('.cal-cell.sel').count(), 0);
    assert.equal(await text(page, '#cal-stat'), facts.stat);

    // The range: 11 months back, 12 ahead, and the buttons stop there.
    assert.equal(await clickUntilDisabled(page, '#cal-prev', 40), 11);
    await checkGrid(page, monthAdd(month, -11));
    assert.equal(await page.locator('#cal-next').isDisabled(), false);
    await page.locator('#cal-prev').click({ force: true });
    assert.equal(await title(page), monthTitle(monthAdd(month, -11)));
    assert.equal(await clickUntilDisabled(page, '#cal-next', 40), 23);
    await checkGrid(page, monthAdd(month, 12));
    assert.equal(await page.locator('#cal-prev').isDisabled(), false);
  },

  // No data at all: the current month, nothing green, both buttons usable, the first hint.
  async empty(page) {
    await checkGrid(page, facts.today.slice(0, 7));
    assert.equal(await page.locator('.cal-cell.today').count(), 1);
    assert.equal(await page.locator('.cal-cell.has-data').count(), 0);
    assert.equal(await page.locator('.cal-cell.sel').count(), 0);
    assert.equal(await text(page, '#cal-stat'), 'この月の稼働日: 0日 ／ 合計 0s');
    assert.equal(await page.locator('#cal-prev').isDisabled(), false);
    assert.equal(await page.locator('#cal-next').isDisabled(), false);
    assert.equal(await text(page, '#cal-detail .none'),
      '緑の日付をクリックすると、その日に「誰が・何時〜何時・合計どれだけ」稼働したかが表示されます。');
    assert.equal(await text(page, 'p.empty'), 'データがありません。');
  },

  // Hostile user ids reach the screen as plain text and run nothing.
  async hostile(page) {
    await checkGrid(page, facts.today.slice(0, 7));
    const today = page.locator('.cal-cell.today');
    assert.equal(await today.locator('.who').textContent(), facts.todayUsers.join('・'));
    assert.deepEqual(await texts(page, '#cal-detail .u .un'), facts.todayUsers);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('#cal-detail script, #cal-grid script, #cal-detail b').count(), 0);
    assert.equal(await text(page, 'footer'), 'Nordvella — 運用コスト0円のPC稼働計測ツール');
    // The timelines, the summary and (on the combined page) the gallery show the same ids as text.
    const heads = await page.locator('.tl-card .tl-head').evaluateAll((els) => els.map((e) => e.firstChild.textContent));
    const cells = await texts(page, 'tbody td');
    for (const user of facts.todayUsers) {
      assert.ok(heads.includes(`${user} `), `timeline of ${user}: ${heads}`);
      assert.ok(cells.includes(user), `summary row of ${user}`);
    }
    if (facts.team) assert.deepEqual((await texts(page, '#gallery-body .shot .uid')).sort(), [...facts.todayUsers].sort());
    assert.equal(await page.locator('.tl-card img, tbody img, .sess img, .shot .meta img, #cal-grid img, #cal-detail img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  },

  // The combined page draws the chosen day's timelines, summary rows and session cards as the staff page writes
  // them: the same markup, at load for today and after a click on another day.
  async records(page) {
    const squash = (html) => html.replace(/>\s+</g, '><');
    const staff = await page.context().newPage();
    await staff.goto(pathToFileURL(path.resolve(facts.staffPage)).href);
    const written = (date) => staff.evaluate((d) => {
      const mmdd = `${d.slice(5, 7)}/${d.slice(8, 10)} `;
      const all = (sel, keep) => [...document.querySelectorAll(sel)].filter(keep).map((e) => e.outerHTML);
      return [all('.tl-card', (e) => e.querySelector('.tl-head').textContent.includes(`／${d}`)),
        all('.section:not(#report) tbody tr', (e) => [...e.cells].some((c) => c.textContent === d)),
        all('.sess', (e) => e.querySelector('.times').textContent.startsWith(mmdd))];
    }, date);
    const drawn = () => page.evaluate(() => ['#tl-body .tl-card', '#sum-body tr', '#sess-body .sess']
      .map((sel) => [...document.querySelectorAll(sel)].map((e) => e.outerHTML)));
    for (const date of [facts.today, facts.other]) {
      if (date !== facts.today) await page.locator(`.cal-cell[data-date="${date}"]`).click();
      const [want, got] = [await written(date), await drawn()];
      assert.deepEqual(got.map((l) => l.length), facts.counts[date], `${date}: cards, rows, sessions`);
      assert.deepEqual(got.map((l) => l.map(squash)), want.map((l) => l.map(squash)), date);
      const [cards, rows, sessions] = facts.counts[date];
      assert.equal(await text(page, '#tl-day'), `${date} のタイムライン（${cards}件）`);
      assert.equal(await text(page, '#sum-day'), `${date} の稼働（${rows}件）`);
      assert.equal(await text(page, '#sess-day'), `${date} のセッション（${sessions}件）`);
      if (date !== facts.today) continue;
      const users = await page.locator('#tl-body .tl-head').evaluateAll((els) => els.map((e) => e.firstChild.textContent));
      assert.deepEqual(users, facts.todayCardUsers.map((u) => `${u} `));
      assert.deepEqual(await page.locator('#tl-body .tl-card').last().locator('.tl-block')
        .evaluateAll((els) => els.map((e) => e.title)), facts.aliceHints);
    }
    await staff.close();
  },

  // The period report: totals per week, month and person of the chosen days and person, and their CSV.
  async report(page) {
    const rows = (id) => page.locator(`#${id} tr`).evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    const choose = async (from, to, user) => {
      await page.fill('#rep-from', from);
      await page.fill('#rep-to', to);
      await page.selectOption('#rep-user', user === '' ? { value: '' } : { label: user });
    };
    const saved = async () => {
      const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#rep-csv').click()]);
      return { name: download.suggestedFilename(), text: readFileSync(await download.path()).toString('utf8') };
    };
    for (const c of facts.cases) {
      await choose(c.from, c.to, c.user);
      assert.equal(await text(page, '#rep-note'), c.note);
      assert.equal(await page.locator('#rep-day tr').count(), c.days, `${c.note}: day rows`);
      assert.deepEqual(await rows('rep-week'), c.weeks, `${c.note}: weeks`);
      assert.deepEqual(await rows('rep-month'), c.months, `${c.note}: months`);
      assert.deepEqual(await rows('rep-total'), c.totals, `${c.note}: totals`);
      assert.deepEqual(await saved(), { name: `稼働_${c.from}_${c.to}.csv`, text: c.csv }, `${c.note}: CSV`);
    }
    // The still seated person's day, as the calendar and the records of the page count it.
    await choose('2026-07-02', '2026-07-02', '');
    assert.deepEqual(await rows('rep-day'), [['2026-07-02', 'carol', '09:00:00', '着席中', '2h 40m', '1']]);
    // A period that ends before it begins is refused, and nothing is shown or saved.
    await choose('2026-07-05', '2026-06-29', '');
    assert.match(await page.locator('#rep-note').getAttribute('class'), /\bbad\b/);
    assert.equal(await page.locator('#rep-day tr, #rep-week tr, #rep-month tr, #rep-total tr').count(), 0);
    assert.equal(await page.locator('#rep-csv').isDisabled(), true);
  },

  // Long ids on several days: seven equal columns inside the window, the names cut with an ellipsis.
  async columns(page) {
    const grid = await page.locator('#cal-grid').evaluate((g) => g.getBoundingClientRect().width);
    const viewport = page.viewportSize().width;
    assert.ok(grid < viewport, `calendar ${grid}px wider than the window ${viewport}px`);
    const heads = await page.locator('.cal-dow').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().width));
    assert.equal(heads.length, 7);
    const cells = await page.locator('.cal-cell').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().width));
    for (const w of [...heads, ...cells]) assert.ok(Math.abs(w - heads[0]) < 1, `column widths ${heads} / ${cells}`);
    const who = page.locator('.cal-cell.has-data .who');
    assert.ok((await who.count()) >= facts.longDays);
    for (const cut of await who.evaluateAll((els) => els.map((e) => ({
      overflow: e.scrollWidth > e.clientWidth, style: getComputedStyle(e).textOverflow })))) {
      assert.deepEqual(cut, { overflow: true, style: 'ellipsis' });
    }
  },

  // The combined gallery follows the calendar: today at load, another day on a click, an old day says so.
  async gallery(page) {
    const day = (d) => text(page, '#gallery-day');
    assert.equal(await day(), `${facts.today} のスクリーンショット（3枚）`);
    assert.deepEqual(await texts(page, '#gallery-body .shot .uid'), facts.users);
    assert.deepEqual(await texts(page, '#gallery-body .shot .ts'), facts.times);
    assert.deepEqual(await texts(page, '#gallery-body .hour-label'), ['9時〜', '10時〜', '11時〜']);
    // The fetched thumbnail and the reachable shot load; the shot elsewhere shows 画像なし with name and time.
    const cards = page.locator('#gallery-body .shot');
    for (const i of [0, 2]) {
      const img = cards.nth(i).locator('img');
      await img.scrollIntoViewIfNeeded();
      await page.waitForFunction((e) => e.complete && e.naturalWidth > 0, await img.elementHandle(), { timeout: 10000 });
    }
    assert.match(await cards.nth(0).locator('img').getAttribute('src'), /^\.\.\/records\/shots\/alice_0905\.thumb\.jpg$/);
    assert.equal(await cards.nth(0).locator('a').count(), 0, 'no link to a shot that cannot be reached');
    assert.equal(await cards.nth(1).locator('img').count(), 0);
    assert.deepEqual(await cards.nth(1).locator('.noimg div').allTextContents(), ['画像なし', facts.missing, '10:10']);
    assert.equal(await cards.nth(2).locator('a').getAttribute('href'), '../screenshots/carol_1100.jpg');

    await page.locator(`.cal-cell[data-date="${facts.other}"]`).click();
    assert.equal(await day(), `${facts.other} のスクリーンショット（1枚）`);
    assert.deepEqual(await texts(page, '#gallery-body .shot .uid'), ['bob']);

    if (facts.old.slice(0, 7) !== facts.today.slice(0, 7)) await page.locator('#cal-prev').click();
    await page.locator(`.cal-cell[data-date="${facts.old}"]`).click();
    assert.equal(await day(), facts.old);
    assert.equal(await text(page, '#gallery-body p.empty'), 'この日の画像は表示期間(直近7日)外です');
    assert.equal(await page.locator('#gallery-body .shot').count(), 0);
  },

  // A large day: the first cards and rows at load, every one once scrolled to; the lists keep their order.
  async largeDay(page) {
    const LISTS = ['#gallery-body .shot', '#tl-body .tl-card', '#sum-body tr', '#sess-body .sess'];
    const counts = () => page.evaluate((sels) => sels.map((s) => document.querySelectorAll(s).length), LISTS);
    const all = [facts.shots, facts.users, facts.users, facts.users];
    assert.equal(await text(page, '#gallery-day'), `${facts.today} のスクリーンショット（${facts.shots}枚）`);
    assert.deepEqual(await counts(), [facts.shotsAtLoad, facts.listAtLoad, facts.listAtLoad, facts.listAtLoad]);
    // Scrolled to the next part's marker (or the end when none is left), something more is drawn each time.
    for (let before = await counts(); JSON.stringify(before) !== JSON.stringify(all); before = await counts()) {
      await page.evaluate(() => {
        const mark = document.querySelector('.more');
        if (mark) mark.scrollIntoView();
        else window.scrollTo(0, document.body.scrollHeight);
      });
      await page.waitForFunction(([sels, n]) => sels.reduce((a, s) => a + document.querySelectorAll(s).length, 0) > n,
        [LISTS, before.reduce((a, b) => a + b, 0)], { timeout: 10000 });
    }
    const times = await texts(page, '#gallery-body .shot .ts');
    assert.deepEqual(times, [...times].sort());
    const heads = await page.locator('#tl-body .tl-head').evaluateAll((els) => els.map((e) => e.firstChild.textContent));
    assert.deepEqual(heads, [...heads].sort().reverse());
  },

  // Data far in the past widens the range back to its month.
  async range(page) {
    const month = facts.today.slice(0, 7);
    assert.equal(await clickUntilDisabled(page, '#cal-prev', 80), facts.monthsBack);
    await checkGrid(page, facts.oldMonth);
    const green = page.locator('.cal-cell.has-data');
    assert.equal(await green.count(), 1);
    await green.click();
    assert.equal(await text(page, '#cal-detail h3'), `${facts.oldDate} の稼働 — 合計 ${facts.oldBadge}`);
    assert.equal(await clickUntilDisabled(page, '#cal-next', 80), facts.monthsBack + 12);
    assert.equal(await title(page), monthTitle(monthAdd(month, 12)));
  },
};

async function main() {
  const run = scenarios[scenario];
  if (!run) throw new Error(`unknown scenario ${scenario}`);
  const profile = mkdtempSync(path.join(tmpdir(), 'nordvella-chromium-'));
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    env: { ...process.env, HOME: profile },
  });
  try {
    const context = await browser.newContext({ locale: 'ja-JP', viewport: { width: 1200, height: 900 } });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    // Only the page itself may load: no request leaves the machine.
    await page.route('**/*', (route) => {
      const url = route.request().url();
      return url.startsWith('file:') || url.startsWith('data:') ? route.continue() : route.abort();
    });
    await page.goto(pathToFileURL(path.resolve(pageFile)).href);
    await page.locator('#cal-title').waitFor({ timeout: 10000 });
    // A picture of the page as loaded, for a person to look at while working on it.
    if (process.env.NORDVELLA_SCREENSHOT) await page.screenshot({ path: process.env.NORDVELLA_SCREENSHOT, fullPage: true });
    await run(page);
    // Images that do not exist in the test folder are not script errors; anything else is.
    const scriptErrors = errors.filter((e) => !/Failed to load resource/.test(e));
    assert.deepEqual(scriptErrors, [], 'script errors on the page');
  } finally {
    await browser.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

main().then(
  () => { console.log(`${scenario}: ok`); },
  (e) => { console.error(`${scenario}: ${e.stack || e}`); process.exit(1); },
);
