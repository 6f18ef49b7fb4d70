// The dashboard on a large store: headless chromium (Debian's, driven by playwright-core) opens
// /v1/dashboard/ of a running agent, chooses "All" and reports the time until the charts are
// drawn, the time of one redraw while the cursor moves, and the entries shown.
//   node bench/dashboard.mjs http://127.0.0.1:PORT      (from the repository root)
import { createRequire } from "node:module";
import path from "node:path";

const require = createRequire(path.join(process.cwd(), "package.json"));
const { chromium } = require("playwright-core");
const base = process.argv[2];
const browser = await chromium.launch({
  executablePath: process.env.VEK_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: process.getuid() === 0 ? ["--no-sandbox"] : [],
});
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.route("**/*", (route) =>
    new URL(route.request().url()).hostname === "127.0.0.1" ? route.continue() : route.abort());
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
  console.log(`dashboard, All: ${count} entries drawn in ${runs[1]} ms (median of 3; fetch, decode, draw)`);
  console.log(`dashboard, cursor move: ${move.toFixed(2)} ms per move (mean of 20)`);
} finally {
  await browser.close();
}
