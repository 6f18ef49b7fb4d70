// The dashboard on a large store: headless chromium (Debian's, driven by playwright-core) opens
// /v1/dashboard/ of a running agent, chooses "All" and reports the time until the charts are
// drawn, the time of one redraw while the cursor moves, and the entries shown.
//   node bench/dashboard.mjs http://127.0.0.1:PORT [REFERENCE_DIR]   (from the repository root)
// With REFERENCE_DIR (index.html, dashboard.js and dashboard.css of another version of the page,
// e.g. from `git show REV:src/docs/dashboard/dashboard.js`), the same is measured first with
// those files standing in for the served ones, against the same agent in the same run.
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

const require = createRequire(path.join(process.cwd(), "package.json"));
const { chromium } = require("playwright-core");
const base = process.argv[2];
const reference = process.argv[3];
const browser = await chromium.launch({
  executablePath: process.env.VEK_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: process.getuid() === 0 ? ["--no-sandbox"] : [],
});
async function measure(label, assets) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.route("**/*", (route) => {
    const url = new URL(route.request().url());
    if (url.hostname !== "127.0.0.1") return route.abort();
    const file = assets && url.pathname.startsWith("/v1/dashboard/")
      ? path.join(assets, url.pathname.slice("/v1/dashboard/".length) || "index.html") : null;
    if (file && fs.existsSync(file)) return route.fulfill({ path: file });
    return route.continue();
  });
  await page.goto(`${base}/v1/dashboard/`);
  await page.waitForFunction(() => ["ready", "empty"].includes(document.body.dataset.state));
  const runs = [];
  for (let i = 0; i < 3; i++) {
    await page.getByRole("button", { name: "Last day", exact: true }).click();
    await page.waitForFunction(() => ["ready", "empty"].includes(document.body.dataset.state));
    const start = Date.now();
    await page.getByRole("button", { name: "All", exact: true }).click();
    await page.waitForFunction(() => document.body.dataset.state === "ready", null, { timeout: 120_000 });
    runs.push(Date.now() - start);
  }
  const count = await page.evaluate(() => window.vekDashboard.count);
  // One cursor move: uPlot redraws the cursor and the legend, our hook places the tooltip.
  const move = await page.evaluate(async () => {
    const u = window.vekDashboard.charts.bytes;
    const r = u.over.getBoundingClientRect();
    const t0 = performance.now();
    for (let x = 10; x < 210; x += 10) {
      u.over.dispatchEvent(new MouseEvent("mousemove", { clientX: r.left + x, clientY: r.top + 50, bubbles: true }));
    }
    await new Promise((resolve) => requestAnimationFrame(() => resolve()));
    return (performance.now() - t0) / 20;
  });
  runs.sort((a, b) => a - b);
  console.log(`dashboard${label}, All: ${count} entries drawn in ${runs[1]} ms (median of 3: ${runs.join(", ")}; fetch, decode, draw)`);
  console.log(`dashboard${label}, cursor move: ${move.toFixed(2)} ms per move (mean of 20)`);
  await page.close();
}

try {
  if (reference) await measure(" (reference page)", reference);
  await measure("", null);
} finally {
  await browser.close();
}
