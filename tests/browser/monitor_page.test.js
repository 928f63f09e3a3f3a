// Real-browser check of the monitor page: headless chromium (the Debian package,
// driven through playwright-core) loads /dbg/monitor from a server running the
// production chain. There is no network here, so the requests to the chart
// script's and the font's public hosts are answered by interception: the chart
// script from the npm copy of chart.js 2.9.4 (the bytes the host serves), the
// font with a local font file, each with the CORS header those hosts send.
// The offline checks make those hosts unreachable instead: refused at once, or
// silent (the requests never answered), as behind a firewall that drops them.
//
// usage: node monitor_page.test.js <monitor_server binary> <build dir>
// Exit status 0 passed, 1 failed, 77 skipped (no chromium on this machine).
'use strict';

const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { createRequire } = require('node:module');

const SKIP = 77;
const CHART_URL = 'https://cdn.jsdelivr.net/npm/chart.js@2.9.4/dist/Chart.min.js';
const INITIAL = { cpu: '0.00%', ram: '0.00 MB', rtime: '0ms', conns: '0' };
const FONT_FILES = {
  400: ['/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf', '/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf'],
  900: ['/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf', '/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf'],
};

function log(...args) { console.log('[monitor page]', ...args); }

// playwright-core and chart.js as pinned by package-lock.json, installed with
// `npm ci` into the build directory (reinstalled when the lock file changes).
function installPackages(buildDir) {
  const source = __dirname;
  const target = path.join(buildDir, 'browser-tests');
  const lock = fs.readFileSync(path.join(source, 'package-lock.json'), 'utf8');
  const installedLock = path.join(target, 'package-lock.json');
  const current = fs.existsSync(path.join(target, 'node_modules', 'playwright-core')) &&
    fs.existsSync(installedLock) && fs.readFileSync(installedLock, 'utf8') === lock;
  if (!current) {
    fs.mkdirSync(target, { recursive: true });
    fs.copyFileSync(path.join(source, 'package.json'), path.join(target, 'package.json'));
    fs.writeFileSync(installedLock, lock);
    log('npm ci in', target);
    childProcess.execFileSync('npm', ['ci', '--no-audit', '--no-fund', '--ignore-scripts'],
      { cwd: target, stdio: 'inherit', env: { ...process.env, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD: '1' } });
  }
  return createRequire(path.join(target, 'package.json'));
}

function startServer(binary) {
  return new Promise((resolve, reject) => {
    const child = childProcess.spawn(binary, [], { stdio: ['ignore', 'pipe', 'inherit'] });
    let buffered = '';
    let port = 0;
    const accessLog = [];
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      buffered += chunk;
      let newline;
      while ((newline = buffered.indexOf('\n')) >= 0) {
        const line = buffered.slice(0, newline);
        buffered = buffered.slice(newline + 1);
        if (!port) {
          port = Number(line.trim());
          resolve({ child, port, accessLog });
        } else {
          accessLog.push(line);
        }
      }
    });
    child.on('error', reject);
    child.on('exit', (code) => { if (!port) reject(new Error(`server exited with ${code}`)); });
  });
}

function firstExisting(files) {
  const found = files.find((f) => fs.existsSync(f));
  if (!found) throw new Error(`none of ${files.join(', ')} exists`);
  return found;
}

// Answers the public hosts' requests; anything else off this machine is refused.
async function interceptPublicHosts(context, chartScript, unexpected) {
  await context.route((url) => url.hostname !== '127.0.0.1', async (route) => {
    const url = new URL(route.request().url());
    if (url.href === CHART_URL) {
      return route.fulfill({
        status: 200, body: chartScript,
        headers: { 'Content-Type': 'application/javascript; charset=utf-8', 'Access-Control-Allow-Origin': '*' },
      });
    }
    if (url.hostname === 'fonts.googleapis.com' && url.pathname === '/css2') {
      const css = [400, 900].map((w) => `@font-face { font-family: 'Roboto'; font-style: normal; ` +
        `font-weight: ${w}; font-display: swap; src: url(https://fonts.gstatic.com/s/roboto/test/roboto-${w}.ttf) ` +
        `format('truetype'); }`).join('\n');
      return route.fulfill({
        status: 200, body: css,
        headers: { 'Content-Type': 'text/css; charset=utf-8', 'Access-Control-Allow-Origin': '*' },
      });
    }
    const font = url.hostname === 'fonts.gstatic.com' && url.pathname.match(/roboto-(400|900)\.ttf$/);
    if (font) {
      return route.fulfill({
        status: 200, body: fs.readFileSync(firstExisting(FONT_FILES[font[1]])),
        headers: { 'Content-Type': 'font/ttf', 'Access-Control-Allow-Origin': '*' },
      });
    }
    unexpected.push(url.href);
    return route.abort('blockedbyclient');
  });
}

function watchConsole(page, errors) {
  page.on('console', (m) => { if (m.type() === 'error') errors.push(`console: ${m.text()}`); });
  page.on('pageerror', (e) => errors.push(`page error: ${e.message}`));
}

async function checkLivePage(browser, url, chartScript, buildDir) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const errors = [];
  const unexpected = [];
  await interceptPublicHosts(context, chartScript, unexpected);
  const page = await context.newPage();
  watchConsole(page, errors);
  const polls = [];
  page.on('request', (r) => { if (r.resourceType() === 'fetch') polls.push(r); });

  const response = await page.goto(url, { waitUntil: 'load' });
  assert.equal(response.status(), 200);
  const headers = response.headers();
  assert.equal(headers['content-type'], 'text/html; charset=utf-8');
  assert.equal(headers['cross-origin-embedder-policy'], 'require-corp', 'served under our security headers');
  assert.equal(await page.evaluate(() => window.crossOriginIsolated), true, 'COEP and COOP in force');

  // The script ran, so it passed the integrity check, and the page's hash is the
  // one of the npm package's file.
  const expected = 'sha384-' + crypto.createHash('sha384').update(chartScript).digest('base64');
  const script = await page.evaluate(() => {
    const s = document.querySelector('script[src*="Chart.min.js"]');
    // Chart.js 2 has no version property; its plugin service is gone in later majors.
    const loaded = typeof window.Chart === 'function' && typeof window.Chart.pluginService === 'object';
    return { integrity: s.integrity, crossOrigin: s.crossOrigin, loaded };
  });
  assert.deepEqual(script, { integrity: expected, crossOrigin: 'anonymous', loaded: true }, errors.join('\n'));

  // The cross-origin font loaded (fonts are always fetched in CORS mode).
  await page.evaluate(() => document.fonts.ready);
  assert.equal(await page.evaluate(() => document.fonts.check("900 32px 'Roboto'") &&
    [...document.fonts].some((f) => f.family.replace(/"/g, '') === 'Roboto' && f.status === 'loaded')), true,
  'Roboto loaded');

  // Three polling rounds: every value left its initial text, every chart drew.
  await page.waitForFunction(() => Object.values(Chart.instances).every(
    (c) => c.data.datasets.every((d) => d.data.length >= 3)), null, { timeout: 30000, polling: 250 });
  const values = await rowValues(page);
  for (const [id, initial] of Object.entries(INITIAL)) {
    assert.notEqual(values[id], initial, `${id} changed`);
  }
  for (const [id, pattern] of Object.entries(LIVE)) assert.match(values[id], pattern, id);
  assert.equal(await noticeText(page), null, 'no notice where the charts draw');
  const charts = await page.evaluate(() => Object.values(Chart.instances).map((c) => ({
    canvas: c.canvas.id,
    datasets: c.data.datasets.map((d, i) => {
      const points = c.getDatasetMeta(i).data;
      return {
        points: d.data.length,
        drawn: points.filter((p) => Number.isFinite(p._model.x) && Number.isFinite(p._model.y) &&
          p._model.x >= c.chartArea.left && p._model.x <= c.chartArea.right &&
          p._model.y >= c.chartArea.top - 1 && p._model.y <= c.chartArea.bottom + 1).length,
      };
    }),
    legend: c.options.legend.display,
    tooltips: c.options.tooltips.enabled,
    animation: c.options.animation.duration,
  })));
  assert.deepEqual(charts.map((c) => c.canvas).sort(), ['conns-chart', 'cpu-chart', 'ram-chart', 'rtime-chart']);
  for (const c of charts) {
    assert.equal(c.datasets.length, c.canvas === 'ram-chart' ? 3 : 1, c.canvas);
    for (const d of c.datasets) assert.ok(d.points >= 3 && d.drawn === d.points, `${c.canvas} drew its points`);
    assert.deepEqual([c.legend, c.tooltips, c.animation], [false, false, 0], c.canvas);
  }

  // Each poll asks for JSON at the page's own address.
  assert.ok(polls.length >= 3);
  for (const r of polls) {
    assert.equal(r.url(), url);
    assert.equal(r.headers()['accept'], 'application/json');
  }
  await page.screenshot({ path: path.join(buildDir, 'monitor-page-1280x800.png'), fullPage: true });
  await context.close();
  assert.deepEqual(errors, [], 'no console errors');
  assert.deepEqual(unexpected, [], 'no other outside requests');
  return values;
}

async function checkPhone(browser, url, chartScript, buildDir) {
  const context = await browser.newContext({
    viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true,
  });
  const errors = [];
  const unexpected = [];
  await interceptPublicHosts(context, chartScript, unexpected);
  const page = await context.newPage();
  watchConsole(page, errors);
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForFunction(() => Object.values(Chart.instances).every(
    (c) => c.data.datasets.every((d) => d.data.length >= 2)), null, { timeout: 30000, polling: 250 });
  // Nothing wider than the screen.
  const widths = await page.evaluate(() => ({
    page: document.documentElement.scrollWidth,
    rows: [...document.querySelectorAll('.row')].map((r) => r.getBoundingClientRect().right),
  }));
  assert.ok(widths.page <= 390, `page width ${widths.page}`);
  for (const right of widths.rows) assert.ok(right <= 390, `row ends at ${right}`);
  await page.screenshot({ path: path.join(buildDir, 'monitor-page-390.png'), fullPage: true });
  await context.close();
  assert.deepEqual(errors, [], 'no console errors on the phone');
  assert.deepEqual(unexpected, []);
}

// A script whose bytes differ from the pinned ones is refused by the browser.
async function checkTamperedScriptRefused(browser, url, chartScript) {
  const context = await browser.newContext();
  const tampered = Buffer.concat([chartScript, Buffer.from('\n;window.tampered=true;\n')]);
  await interceptPublicHosts(context, tampered, []);
  const page = await context.newPage();
  const errors = [];
  watchConsole(page, errors);
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForTimeout(500);
  assert.deepEqual(await page.evaluate(() => [typeof window.Chart, window.tampered]), ['undefined', undefined]);
  assert.ok(errors.some((e) => /integrity/.test(e)), `integrity error reported: ${errors.join(' | ')}`);
  await context.close();
}

// A failed poll is written to the console and ends the polling.
async function checkPollingStopsOnFailure(browser, url, chartScript) {
  const context = await browser.newContext();
  await interceptPublicHosts(context, chartScript, []);
  let polls = 0;
  await context.route((u) => u.href === url, (route) => {
    if (route.request().headers()['accept'] !== 'application/json') return route.continue();
    polls += 1;
    return route.fulfill({ status: 503, body: 'Service Unavailable', headers: { 'Content-Type': 'text/plain' } });
  });
  const page = await context.newPage();
  const errors = [];
  watchConsole(page, errors);
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForTimeout(4000);  // longer than one polling delay
  assert.equal(polls, 1, 'no poll after the failure');
  assert.ok(errors.some((e) => e.includes('monitor: polling stopped')), errors.join(' | '));
  assert.equal(await page.evaluate(() => document.getElementById('cpu').textContent), INITIAL.cpu);
  await context.close();
}

const LIVE = {
  cpu: /^\d+\.\d%\d+\.\d%$/,
  ram: /^[\d.]+ (Bytes|KB|MB|GB) \/ [\d.]+ (KB|MB|GB|TB) \/ [\d.]+ (MB|GB|TB)$/,
  rtime: /^\d+msclient$/,
  conns: /^[1-9]\d*\d+$/,
};

function rowValues(page) {
  return page.evaluate((ids) => Object.fromEntries(ids.map(
    (id) => [id, document.getElementById(id).textContent])), Object.keys(INITIAL));
}

async function waitForLiveRows(page, polls) {
  await page.waitForFunction((n) => window.performance.getEntriesByType('resource')
    .filter((e) => e.initiatorType === 'fetch').length >= n, polls, { timeout: 30000, polling: 100 });
  const values = await rowValues(page);
  for (const [id, pattern] of Object.entries(LIVE)) assert.match(values[id], pattern, id);
}

function noticeText(page) {
  return page.evaluate(() => {
    const notice = document.getElementById('notice');
    return notice.hidden || notice.getBoundingClientRect().height === 0 ? null : notice.textContent;
  });
}

// The chart host refuses at once, as where the browser has no route to it. The
// first poll is held until the notice is up, to see what the rows read before any
// answer; then the rows fill with live figures and keep polling.
async function checkChartHostRefused(browser, url, buildDir) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const outside = [];
  await context.route((u) => u.hostname !== '127.0.0.1', (route) => {
    outside.push(route.request().url());
    return route.abort('addressunreachable');
  });
  let releaseFirstPoll;
  const firstPollReleased = new Promise((resolve) => { releaseFirstPoll = resolve; });
  let polls = 0;
  await context.route((u) => u.href === url, async (route) => {
    if (route.request().headers()['accept'] === 'application/json' && ++polls === 1) await firstPollReleased;
    return route.continue();
  });
  const page = await context.newPage();
  const errors = [];
  watchConsole(page, errors);
  await page.goto(url, { waitUntil: 'domcontentloaded' });
  await page.waitForFunction(() => !document.getElementById('notice').hidden, null, { timeout: 10000 });
  assert.match(await noticeText(page),
    /^Charts unavailable: the chart script from cdn\.jsdelivr\.net could not be loaded \(.*unreachable.*\)\. The figures below are live\.$/);
  assert.deepEqual(await rowValues(page), { cpu: '\u2013', ram: '\u2013', rtime: '\u2013', conns: '\u2013' },
    'no figure shown before the first answer');
  releaseFirstPoll();
  await waitForLiveRows(page, 2);
  assert.equal(await page.evaluate(() => typeof window.Chart), 'undefined');
  assert.ok(await noticeText(page), 'the notice stays');
  await page.screenshot({ path: path.join(buildDir, 'monitor-page-offline.png'), fullPage: true });
  await context.close();
  assert.ok(outside.some((u) => u.startsWith('https://cdn.jsdelivr.net/')), outside.join(' '));
  assert.deepEqual(errors.filter((e) => !e.includes('net::ERR_ADDRESS_UNREACHABLE')), [], 'no other errors');
}

// The public hosts take the requests and never answer. The page is not held up:
// the rows show live figures at once, the notice comes after the page's wait, and
// when the script does arrive late the charts draw with every point polled so far.
async function checkChartHostSilent(browser, url, chartScript) {
  const context = await browser.newContext();
  const held = [];
  await context.route((u) => u.hostname !== '127.0.0.1', (route) => { held.push(route); });
  const page = await context.newPage();
  const errors = [];
  watchConsole(page, errors);
  const started = Date.now();
  await page.goto(url, { waitUntil: 'domcontentloaded', timeout: 10000 });
  await waitForLiveRows(page, 1);
  assert.ok(Date.now() - started < 4000, `first figures after ${Date.now() - started} ms`);
  assert.equal(await noticeText(page), null, 'no notice while the script may still come');
  await page.waitForFunction(() => !document.getElementById('notice').hidden, null, { timeout: 15000 });
  assert.equal(await noticeText(page), 'Charts unavailable: the chart script from cdn.jsdelivr.net has not ' +
    'loaded within 5 s (host not answering). The figures below are live.');
  const script = held.find((r) => r.request().url() === CHART_URL);
  assert.ok(script, `chart script requested: ${held.map((r) => r.request().url()).join(' ')}`);
  const polled = await page.evaluate(() => window.performance.getEntriesByType('resource')
    .filter((e) => e.initiatorType === 'fetch').length);
  await script.fulfill({
    status: 200, body: chartScript,
    headers: { 'Content-Type': 'application/javascript; charset=utf-8', 'Access-Control-Allow-Origin': '*' },
  });
  await page.waitForFunction(() => window.Chart && Object.keys(Chart.instances).length === 4, null, { timeout: 10000 });
  assert.equal(await noticeText(page), null, 'the notice goes once the charts draw');
  const lengths = await page.evaluate(() => Object.values(Chart.instances).map((c) => c.data.datasets[0].data.length));
  for (const n of lengths) assert.ok(n >= polled, `a late chart starts with the ${polled} points polled: ${lengths}`);
  assert.deepEqual(errors, []);
  for (const r of held) if (r !== script) await r.abort().catch(() => {});
  await context.close();
}

// A chart drops its oldest point when it already holds more than 50, so it keeps
// the latest 51. The page is served with a short polling delay (rewritten on the
// way in) so that many rounds pass quickly.
async function checkPointWindow(browser, url, chartScript) {
  const context = await browser.newContext();
  await interceptPublicHosts(context, chartScript, []);
  await context.route((u) => u.href === url, async (route) => {
    if (route.request().headers()['accept'] === 'application/json') return route.continue();
    const response = await route.fetch();
    const page = (await response.text()).replace('var POLL_DELAY_MS = 2800;', 'var POLL_DELAY_MS = 10;');
    assert.ok(page.includes('POLL_DELAY_MS = 10;'));
    return route.fulfill({ response, body: page });
  });
  const page = await context.newPage();
  const errors = [];
  watchConsole(page, errors);
  let polls = 0;
  page.on('request', (r) => { if (r.resourceType() === 'fetch') polls += 1; });
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForFunction(() => window.performance.getEntriesByType('resource')
    .filter((e) => e.initiatorType === 'fetch').length >= 60, null, { timeout: 60000, polling: 100 });
  const lengths = await page.evaluate(() => Object.values(Chart.instances).flatMap(
    (c) => c.data.datasets.map((d) => d.data.length)));
  assert.deepEqual(lengths, [51, 51, 51, 51, 51, 51], `after ${polls} polls`);
  await context.close();
  assert.deepEqual(errors, []);
}

async function main() {
  const [binary, buildDir] = process.argv.slice(2);
  if (!binary || !buildDir) throw new Error('usage: node monitor_page.test.js <monitor_server> <build dir>');
  const chromiumPath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
  if (!fs.existsSync(chromiumPath)) {
    console.log(`SKIP: no chromium at ${chromiumPath} (install the Debian package "chromium")`);
    return SKIP;
  }
  const req = installPackages(buildDir);
  const { chromium } = req('playwright-core');
  const chartScript = fs.readFileSync(req.resolve('chart.js/dist/Chart.min.js'));

  const server = await startServer(binary);
  const asRoot = process.getuid?.() === 0;
  let browser;
  try {
    // playwright-core gives every launch a fresh, temporary profile directory.
    browser = await chromium.launch({
      executablePath: chromiumPath,
      headless: true,
      chromiumSandbox: !asRoot,
      args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', ...(asRoot ? ['--no-sandbox'] : [])],
    });
    const url = `http://127.0.0.1:${server.port}/dbg/monitor`;
    const values = await checkLivePage(browser, url, chartScript, buildDir);
    log('values after three rounds:', JSON.stringify(values));
    await checkPhone(browser, url, chartScript, buildDir);
    await checkTamperedScriptRefused(browser, url, chartScript);
    await checkPollingStopsOnFailure(browser, url, chartScript);
    await checkPointWindow(browser, url, chartScript);
    await checkChartHostRefused(browser, url, buildDir);
    await checkChartHostSilent(browser, url, chartScript);
    assert.ok(server.accessLog.some((l) => l.includes('| GET | /dbg/monitor | -')), 'monitor requests logged');
    log('screenshots:', path.join(buildDir, 'monitor-page-1280x800.png'), path.join(buildDir, 'monitor-page-390.png'));
    return 0;
  } finally {
    if (browser) await browser.close();
    server.child.kill('SIGTERM');
  }
}

main().then((code) => process.exit(code), (error) => {
  console.error(error);
  process.exit(1);
});
