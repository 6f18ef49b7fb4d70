// The Swagger page and the usage dashboard in a real browser: Debian's chromium, headless,
// driven by playwright-core, against the built agent (`vek start --server-only`) serving stores
// made by make_store. Saves a screenshot of each page in the artifacts directory.
//
//   node browser_test.mjs --vek VEK_DEV --make-store MAKE_STORE --artifacts DIR
// Exit status 0 when every check passes.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import os from "node:os";
import path from "node:path";

const require = createRequire(path.join(process.cwd(), "package.json"));
const { chromium } = require("playwright-core");

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, v, i, all) => (i % 2 ? pairs : [...pairs, [all[i].replace(/^--/, ""), all[i + 1]]]), []),
);
const CHROMIUM = process.env.VEK_CHROMIUM || "/usr/bin/chromium";
const HOUR = 3600;
const N = 200; // entries of the test store, hourly, the last a minute ago
const SPIKE_N = 3000; // entries of the store the charts must reduce (more than pixels)
const SPIKE = 2345; // its entry with a peak between two ordinary ones
const GAPS_N = 60; // entries of the store with failed measurements (every i % 10 == 5)
const artifacts = args.artifacts;
fs.mkdirSync(artifacts, { recursive: true });
const work = fs.mkdtempSync(path.join(os.tmpdir(), "vek-browser-"));
// An empty configuration file: the machine's /etc/brontavix/bxtools.conf takes no part.
const emptyConfig = path.join(work, "empty.conf");
fs.writeFileSync(emptyConfig, "");
const children = [];
let browser = null;
let passed = 0;
let failed = 0;

const guard = setTimeout(() => {
  console.error("browser test: timed out");
  cleanup();
  process.exit(1);
}, 150_000);

function cleanup() {
  for (const child of children) if (child.exitCode === null) child.kill("SIGTERM");
  fs.rmSync(work, { recursive: true, force: true });
}

// A port free a moment ago, from outside the range the kernel hands out to other sockets: no
// connection made meanwhile (by this test or another) can be given it.
function ephemeralRange() {
  try {
    const [low, high] = fs
      .readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8")
      .trim()
      .split(/\s+/)
      .map(Number);
    if (low >= 1024 && high >= low) return [low, high];
  } catch {
    // the kernel's default below
  }
  return [32768, 60999];
}

function canListen(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once("error", () => resolve(false));
    server.listen(port, "0.0.0.0", () => server.close(() => resolve(true)));
  });
}

async function freePort() {
  const [low, high] = ephemeralRange();
  const ranges = [
    [10000, low - 1],
    [high + 1, 65535],
  ].filter(([a, b]) => a <= b);
  for (let attempt = 0; attempt < 1000; attempt++) {
    const [a, b] = ranges[Math.floor(Math.random() * ranges.length)];
    const port = a + Math.floor(Math.random() * (b - a + 1));
    if (await canListen(port)) return port;
  }
  throw new Error("no free port outside the ephemeral range");
}

function makeStore(name, n, end, spike, gaps) {
  const store = path.join(work, name);
  const extra = spike === undefined ? [] : [String(spike)];
  if (gaps) extra.push("1");
  const r = spawnSync(args["make-store"], [store, String(n), String(end), ...extra], { stdio: "inherit" });
  assert.equal(r.status, 0, "make_store failed");
  return store;
}

// The agent serving `store` on 127.0.0.1; resolves with its base address once /v1/ping answers.
async function startAgent(store) {
  const port = await freePort();
  const child = spawn(args.vek, ["--config-file", emptyConfig, "start", "--server-only", "--store-file", store, "--agent-port", String(port)], {
    stdio: ["ignore", "ignore", "inherit"],
  });
  children.push(child);
  const base = `http://127.0.0.1:${port}`;
  const until = Date.now() + 20_000;
  while (Date.now() < until) {
    if (child.exitCode !== null) throw new Error(`vek exited with ${child.exitCode}`);
    try {
      const r = await fetch(`${base}/v1/ping`);
      if ((await r.text()) === "ping") return { base, port };
    } catch {
      // not listening yet
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error("vek did not answer /v1/ping");
}

async function check(name, body) {
  try {
    await body();
    passed++;
    console.log(`ok ${name}`);
  } catch (err) {
    failed++;
    console.error(`FAILED ${name}: ${err.stack || err}`);
  }
}

// A page that records console errors and failed scripts, and whose requests stay on
// 127.0.0.1: the Swagger document names the host's outbound address, so a request for the
// agent's port at another address is answered from 127.0.0.1 instead (it never leaves the
// browser), and anything else is refused.
async function openPage(port) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await context.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    if (url.protocol === "data:") return route.continue();
    if (url.hostname === "127.0.0.1") return route.continue();
    if (url.port === String(port)) {
      // Fetched by the test from 127.0.0.1 and handed to the page as the answer of the address
      // it asked, so the page keeps its origin.
      url.hostname = "127.0.0.1";
      const response = await route.fetch({ url: url.toString() });
      return route.fulfill({ response });
    }
    return route.abort();
  });
  const page = await context.newPage();
  const errors = [];
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  page.on("pageerror", (e) => errors.push(String(e)));
  return { page, errors };
}

// The figures make_store writes for entry i (with `spike`, that entry's alpha bytes are 50x).
function figures(i, spike) {
  const alpha = 1000 + i;
  const beta = 500 + 2 * i;
  const alphaBytes = alpha * 100 * (i === spike ? 50 : 1);
  return { alpha, beta, alphaBytes, betaBytes: beta * 300, objects: alpha + beta,
    bytes: alphaBytes + beta * 300 };
}

try {
  const end = Math.floor(Date.now() / 1000) - 60;
  const store = makeStore("vek.store", N, end);
  const empty = makeStore("empty.store", 0, end);
  const spikeStore = makeStore("spike.store", SPIKE_N, end, SPIKE);
  const gapStore = makeStore("gaps.store", GAPS_N, end, -1, true);
  const emptyConfig = path.join(work, "vek.conf"); // vek log reads this, never the machine's
  fs.writeFileSync(emptyConfig, "");
  const agent = await startAgent(store);
  const emptyAgent = await startAgent(empty);
  const spikeAgent = await startAgent(spikeStore);
  const gapAgent = await startAgent(gapStore);
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [],
  });

  await check("swagger page lists the six paths and Try it out calls /v1/ping", async () => {
    // The page is opened where the server says it is: its document names the host's outbound
    // address, and the page may only call its own origin. The requests still go to 127.0.0.1.
    const doc = await (await fetch(`${agent.base}/v1/swagger/doc.json`)).json();
    const { page, errors } = await openPage(agent.port);
    await page.goto(`http://${doc.host}/v1/swagger/index.html`);
    await page.waitForSelector(".opblock-summary-path", { timeout: 20_000 });
    const paths = (await page.locator(".opblock-summary-path").allInnerTexts()).map((t) => t.replace(/\u200b/g, "").trim());
    assert.deepEqual(paths.sort(), ["/entries", "/entries/range/index", "/entries/range/time", "/health", "/ping", "/raw-store"]);
    const ping = page.locator(".opblock").filter({ has: page.locator(".opblock-summary-path", { hasText: /^\/ping$/ }) });
    await ping.locator(".opblock-summary").first().click();
    await ping.locator("button.try-out__btn").click();
    await ping.locator("button.execute").click();
    const body = ping.locator(".live-responses-table .response-col_description pre").first();
    await body.waitFor({ timeout: 10_000 });
    assert.equal((await body.innerText()).trim(), "ping");
    const status = await ping.locator(".live-responses-table .response .response-col_status").first().innerText();
    assert.equal(status.trim(), "200");
    await page.screenshot({ path: path.join(artifacts, "swagger.png"), fullPage: true });
    assert.deepEqual(errors, [], "console errors");
    await page.context().close();
  });

  await check("dashboard draws the series, marks errors and follows the range buttons", async () => {
    const { page, errors } = await openPage(agent.port);
    const requests = [];
    page.on("request", (r) => r.url().includes("/v1/series?") && requests.push(new URL(r.url())));
    await page.goto(`${agent.base}/v1/dashboard/`);
    await page.waitForSelector("body[data-state=ready]", { timeout: 20_000 });

    // The default range is the last week: 168 hourly entries, the last one i = N - 1.
    const view = await page.evaluate(() => {
      const v = window.vekDashboard;
      const pick = (u) => ({ labels: u.series.map((s) => s.label), data: u.data.map((col) => Array.from(col)) });
      return { range: v.range, count: v.count, bytes: pick(v.charts.bytes), objects: pick(v.charts.objects),
        errors: v.data.marks.length };
    });
    assert.equal(view.range, "week");
    assert.equal(view.count, 168);
    assert.deepEqual(view.bytes.labels, ["Time", "Total", "alpha", "beta"]);
    assert.deepEqual(view.objects.labels, ["Time", "Total", "alpha", "beta"]);
    const first = N - 168;
    for (const [k, i] of [[0, first], [50, first + 50], [167, N - 1]]) {
      const f = figures(i);
      assert.equal(view.bytes.data[0][k], end - HOUR * (N - 1 - i), `time of entry ${i}`);
      assert.deepEqual([view.bytes.data[1][k], view.bytes.data[2][k], view.bytes.data[3][k]], [f.bytes, f.alphaBytes, f.betaBytes], `bytes of entry ${i}`);
      assert.deepEqual([view.objects.data[1][k], view.objects.data[2][k], view.objects.data[3][k]], [f.objects, f.alpha, f.beta], `objects of entry ${i}`);
    }
    assert.equal(view.errors, 17, "entries with errors in the last week");
    const latest = await page.locator("#latest").innerText();
    assert.match(latest, /Master objects \(total\)\s+2\.10k/);
    assert.match(latest, /Errors\s+2/);

    // Pointing at the last entry (it has errors) shows their texts.
    const spot = await page.evaluate(() => {
      const u = window.vekDashboard.charts.bytes;
      const r = u.over.getBoundingClientRect();
      const t = u.data[0][u.data[0].length - 1];
      return { x: r.left + u.valToPos(t, "x") - 1, y: r.top + r.height / 2 };
    });
    await page.mouse.move(spot.x, spot.y);
    await page.waitForSelector("#tooltip:not([hidden])", { timeout: 5000 });
    const tip = await page.locator("#tooltip").innerText();
    assert.match(tip, new RegExp(`node 127\\.0\\.0\\.1:3000: timeout ${N - 1}`));
    assert.match(tip, new RegExp(`namespace beta: no statistics ${N - 1}`));
    await page.screenshot({ path: path.join(artifacts, "dashboard.png") });

    // Each range button sends its own request.
    const cases = [
      { button: "Last day", count: 24, span: 86400 },
      { button: "All", count: N, span: null },
      { button: "Last year", count: N, span: 365 * 86400 },
      { button: "Last month", count: N, span: 30 * 86400 },
      { button: "Last week", count: 168, span: 7 * 86400 },
    ];
    for (const c of cases) {
      const before = requests.length;
      await page.getByRole("button", { name: c.button, exact: true }).click();
      await page.waitForFunction((n) => document.body.dataset.state === "ready" && window.vekDashboard.count === n, c.count, { timeout: 20_000 });
      assert.equal(requests.length, before + 1, c.button);
      const url = requests[requests.length - 1];
      assert.ok(Number(url.searchParams.get("width")) >= 320, c.button);
      if (c.span === null) {
        assert.equal(url.searchParams.get("start"), null, c.button);
        assert.equal(url.searchParams.get("end"), null, c.button);
      } else {
        const span = (Date.parse(url.searchParams.get("end")) - Date.parse(url.searchParams.get("start"))) / 1000;
        assert.equal(span, c.span, c.button);
        assert.ok(Math.abs(Date.parse(url.searchParams.get("end")) / 1000 - Date.now() / 1000) < 120, c.button);
      }
    }
    // A custom range of ten hours ending at the last entry.
    const fmt = (sec) => new Date(sec * 1000 - new Date(sec * 1000).getTimezoneOffset() * 60000).toISOString().slice(0, 19);
    await page.fill("#custom-from", fmt(end - 9 * HOUR));
    await page.fill("#custom-to", fmt(end));
    await page.getByRole("button", { name: "Show range" }).click();
    await page.waitForFunction(() => document.body.dataset.state === "ready" && window.vekDashboard.range === "custom", null, { timeout: 20_000 });
    assert.equal(await page.evaluate(() => window.vekDashboard.count), 10);
    assert.equal(requests[requests.length - 1].searchParams.get("start"), new Date((end - 9 * HOUR) * 1000).toISOString());
    assert.deepEqual(errors, [], "console errors");
    await page.context().close();
  });

  await check("dashboard reduces All, keeps its peak, shows peak cards, months and the CSV", async () => {
    const { page, errors } = await openPage(spikeAgent.port);
    const requests = [];
    page.on("request", (r) => r.url().includes("/v1/") && requests.push(new URL(r.url())));
    await page.goto(`${spikeAgent.base}/v1/dashboard/`);
    await page.waitForSelector("body[data-state=ready]", { timeout: 20_000 });
    await page.getByRole("button", { name: "All", exact: true }).click();
    await page.waitForFunction((n) => document.body.dataset.state === "ready" && window.vekDashboard.count === n
      && window.vekDashboard.months !== null, SPIKE_N, { timeout: 30_000 });
    const timeOf = (i) => end - HOUR * (SPIKE_N - 1 - i);

    // The charts got a reduced series: fewer points than entries, and the peak (inside a
    // bucket of several entries) is a point at its value, within the bucket's time span.
    const drawn = await page.evaluate(() => {
      const v = window.vekDashboard;
      const u = v.charts.bytes;
      const total = Array.from(u.data[1]);
      const k = total.indexOf(Math.max(...total));
      return { points: u.data[0].length, width: Number(new URL(v.url, location.href).searchParams.get("width")),
        bucket: v.data.bucketSeconds, peak: total[k], peakTime: u.data[0][k], yMax: u.scales.y.max,
        alpha: Math.max(...u.data[2]), objects: Math.max(...v.charts.objects.data[1]), marks: v.data.marks.length };
    });
    const spike = figures(SPIKE, SPIKE);
    assert.ok(drawn.points < SPIKE_N && drawn.points <= 2 * drawn.width, `points ${drawn.points}`);
    assert.ok(drawn.bucket > HOUR, `bucket of ${drawn.bucket} s`);
    assert.equal(drawn.peak, spike.bytes, "the peak is drawn at its value");
    assert.equal(drawn.alpha, spike.alphaBytes, "the namespace's peak too");
    assert.ok(Math.abs(drawn.peakTime - timeOf(SPIKE)) < drawn.bucket, "the peak within its bucket");
    assert.ok(drawn.yMax >= spike.bytes, "the scale reaches the peak");
    assert.equal(drawn.objects, figures(SPIKE_N - 1).objects);
    assert.ok(drawn.marks > 0 && drawn.marks <= drawn.points, `error marks ${drawn.marks}`);

    // Peak cards: the cluster's peaks of the range and when they were reached.
    const when = async (sec) => page.evaluate((s) => new Date(s * 1000).toLocaleString(), sec);
    // The months table's header says UTC, and so do its times.
    const utc = (sec) => new Date(sec * 1000).toISOString().replace("T", " ").replace(/\.\d+Z$/, " UTC");
    const bytesCard = page.locator("#peak-bytes");
    assert.match(await bytesCard.innerText(), /Peak unique data/);
    assert.equal(await bytesCard.locator(".value").getAttribute("title"), spike.bytes.toLocaleString("en-US") + " bytes");
    assert.equal(await bytesCard.locator(".when").innerText(), "at " + (await when(timeOf(SPIKE))));
    const objectsCard = page.locator("#peak-objects");
    assert.equal(await objectsCard.locator(".value").getAttribute("title"), figures(SPIKE_N - 1).objects.toLocaleString("en-US"));
    assert.equal(await objectsCard.locator(".when").innerText(), "at " + (await when(timeOf(SPIKE_N - 1))));

    // Peaks by month: one row per UTC month of the entries, with the peak computed here.
    const months = new Map();
    for (let i = 0; i < SPIKE_N; i++) {
      const key = new Date(timeOf(i) * 1000).toISOString().slice(0, 7);
      const f = figures(i, SPIKE);
      const m = months.get(key) || { bytes: -1, at: 0, entries: 0 };
      if (f.bytes > m.bytes) Object.assign(m, { bytes: f.bytes, at: timeOf(i) });
      m.entries++;
      months.set(key, m);
    }
    const rows = await page.locator("#months-body tr").evaluateAll((trs) => trs.map((tr) =>
      [...tr.cells].map((td) => ({ text: td.textContent, title: td.title }))));
    assert.deepEqual(rows.map((r) => r[0].text), [...months.keys()]);
    for (const r of rows) {
      const m = months.get(r[0].text);
      assert.equal(r[1].text, "browser-test");
      assert.equal(r[2].title, m.bytes.toLocaleString("en-US") + " bytes", r[0].text);
      assert.equal(r[3].text, utc(m.at), r[0].text);
      assert.equal(r[6].text, m.entries.toLocaleString("en-US"), r[0].text);
    }
    const report = requests.filter((u) => u.pathname === "/v1/report").pop();
    assert.equal(report.searchParams.get("by"), "month");
    assert.equal(report.searchParams.get("start"), null);
    await page.screenshot({ path: path.join(artifacts, "dashboard-all.png"), fullPage: true });

    // Download CSV: the shown range as `vek log --format csv` writes it.
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("link", { name: "Download CSV" }).click()]);
    assert.equal(download.suggestedFilename(), "vek.csv");
    const saved = path.join(work, "download.csv");
    await download.saveAs(saved);
    const log = spawnSync(args.vek, ["log", "--config-file", emptyConfig, "--format", "csv", "--store-file", spikeStore], { encoding: "utf8", maxBuffer: 64 << 20 });
    assert.equal(log.status, 0, log.stderr);
    assert.ok(log.stdout.split("\r\n").length > SPIKE_N);
    assert.equal(fs.readFileSync(saved, "utf8"), log.stdout);

    // A custom range's CSV holds that range only.
    const fmt = (sec) => new Date(sec * 1000 - new Date(sec * 1000).getTimezoneOffset() * 60000).toISOString().slice(0, 19);
    await page.fill("#custom-from", fmt(timeOf(SPIKE - 2)));
    await page.fill("#custom-to", fmt(timeOf(SPIKE + 2)));
    await page.getByRole("button", { name: "Show range" }).click();
    await page.waitForFunction(() => document.body.dataset.state === "ready" && window.vekDashboard.count === 5, null, { timeout: 20_000 });
    const csv = await page.evaluate(async () => (await fetch(window.vekDashboard.csvUrl)).text());
    const iso = (sec) => new Date(sec * 1000).toISOString();
    const ranged = spawnSync(args.vek, ["log", "--config-file", emptyConfig, "--format", "csv", "--store-file", spikeStore,
      "--start", iso(timeOf(SPIKE - 2)), "--end", iso(timeOf(SPIKE + 2))], { encoding: "utf8" });
    assert.equal(ranged.status, 0, ranged.stderr);
    assert.equal(csv, ranged.stdout);
    assert.equal(await page.locator("#csv").getAttribute("href"), await page.evaluate(() => window.vekDashboard.csvUrl));
    assert.deepEqual(errors, [], "console errors");
    await page.context().close();
  });

  await check("dashboard shows failed measurements as gaps and the agent's latest entry", async () => {
    const { page, errors } = await openPage(gapAgent.port);
    await page.goto(`${gapAgent.base}/v1/dashboard/`);
    await page.waitForSelector("body[data-state=ready]", { timeout: 20_000 });
    const timeOf = (i) => end - HOUR * (GAPS_N - 1 - i);
    const drawn = await page.evaluate(() => {
      const v = window.vekDashboard;
      const col = (u, k) => Array.from(u.data[k], (x) => (x == null ? null : x));
      return { time: Array.from(v.charts.bytes.data[0]), total: col(v.charts.bytes, 1), alpha: col(v.charts.bytes, 2),
        objects: col(v.charts.objects, 1), spans: v.markSpans, marks: v.data.marks.length,
        width: v.charts.bytes.bbox.width / (devicePixelRatio || 1) };
    });
    assert.equal(drawn.time.length, GAPS_N);
    for (let i = 0; i < GAPS_N; i++) {
      assert.equal(drawn.time[i], timeOf(i), `time of entry ${i}`);
      const gap = i % 10 === 5;
      const f = figures(i);
      assert.deepEqual([drawn.total[i], drawn.alpha[i], drawn.objects[i]], gap ? [null, null, null] : [f.bytes, f.alphaBytes, f.objects], `entry ${i}`);
    }
    // Error entries (i % 10 == 9 and the failed ones) are runs of a strip, not lines across the
    // plot: each within the plot and narrow at this resolution.
    assert.equal(drawn.marks, 12);
    assert.ok(drawn.spans.length > 0 && drawn.spans.length <= drawn.marks, `spans ${drawn.spans.length}`);
    for (const [a, b] of drawn.spans) assert.ok(a >= 0 && b <= drawn.width + 1 && b - a < drawn.width / 4, `span ${a}..${b}`);
    // The latest-entry card shows the agent's latest entry whatever the range: a custom range
    // of the first ten hours still shows entry GAPS_N - 1.
    const fmt = (sec) => new Date(sec * 1000 - new Date(sec * 1000).getTimezoneOffset() * 60000).toISOString().slice(0, 19);
    await page.fill("#custom-from", fmt(timeOf(0)));
    await page.fill("#custom-to", fmt(timeOf(9)));
    await page.getByRole("button", { name: "Show range" }).click();
    await page.waitForFunction(() => document.body.dataset.state === "ready" && window.vekDashboard.count === 10, null, { timeout: 20_000 });
    const latestTime = await page.evaluate(() => window.vekDashboard.latest.time);
    assert.equal(Date.parse(latestTime) / 1000, timeOf(GAPS_N - 1));
    const latest = await page.locator("#latest").innerText();
    assert.match(latest, new RegExp(`Master objects \\(total\\)\\s+${(figures(GAPS_N - 1).objects / 1000).toFixed(2)}k`));
    await page.getByRole("button", { name: "All", exact: true }).click();
    await page.waitForFunction((n) => document.body.dataset.state === "ready" && window.vekDashboard.count === n, GAPS_N, { timeout: 20_000 });
    await page.screenshot({ path: path.join(artifacts, "dashboard-gaps.png"), fullPage: true });
    assert.deepEqual(errors, [], "console errors");
    await page.context().close();
  });

  await check("dashboard shows a clear empty state for an empty store", async () => {
    const { page, errors } = await openPage(emptyAgent.port);
    await page.goto(`${emptyAgent.base}/v1/dashboard/`);
    await page.waitForSelector("body[data-state=empty]", { timeout: 20_000 });
    assert.ok(await page.locator("#empty").isVisible());
    assert.match(await page.locator("#empty").innerText(), /No entries in this time range\./);
    assert.ok(!(await page.locator("#charts").isVisible()));
    assert.equal(await page.locator("#swagger-link").getAttribute("href"), "../swagger/index.html");
    await page.screenshot({ path: path.join(artifacts, "dashboard-empty.png") });
    assert.deepEqual(errors, [], "console errors");
    await page.context().close();
  });
} catch (err) {
  failed++;
  console.error(`FAILED setup: ${err.stack || err}`);
} finally {
  if (browser) await browser.close();
  cleanup();
  clearTimeout(guard);
}
console.log(`${passed} passed, ${failed} failed`);
process.exitCode = failed === 0 && passed === 5 ? 0 : 1;
