// The usage dashboard: reads the entries of a time range from the query API and draws unique
// data bytes and master objects, per namespace and in total, with uPlot. Entries with errors are
// marked on the time axis; pointing at one shows its error texts.
"use strict";

(function () {
  const DAY = 86400e3;
  const RANGES = { day: DAY, week: 7 * DAY, month: 30 * DAY, year: 365 * DAY, all: null };
  const COLORS = ["#1d2430", "#1f77b4", "#ff7f0e", "#2ca02c", "#9467bd", "#8c564b", "#e377c2",
    "#17becf", "#bcbd22", "#7f7f7f"];
  const ERROR_COLOR = "#c62828";

  // What the page shows now; the browser tests read it too.
  const view = {
    range: "week",
    url: null,        // the last entries request
    state: "loading", // loading | ready | empty | error
    count: 0,
    namespaces: [],
    charts: {},       // "bytes" and "objects": the uPlot instances
    data: null,       // the plotted columns (see toColumns)
  };
  window.vekDashboard = view;

  const $ = (id) => document.getElementById(id);
  let inFlight = null;
  let hovered = null; // the chart under the mouse; only it places the error tooltip

  // ---- number formats ----
  function fmtBytes(v) {
    if (v == null) return "–";
    const units = ["B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"];
    let i = 0;
    let x = Math.abs(v);
    while (x >= 1024 && i < units.length - 1) { x /= 1024; i++; }
    return (v < 0 ? "-" : "") + (i === 0 ? x.toFixed(0) : x.toFixed(x < 10 ? 2 : 1)) + " " + units[i];
  }
  function fmtCount(v) {
    if (v == null) return "–";
    const units = ["", "k", "M", "G", "T", "P"];
    let i = 0;
    let x = Math.abs(v);
    while (x >= 1000 && i < units.length - 1) { x /= 1000; i++; }
    return (v < 0 ? "-" : "") + (i === 0 ? x.toFixed(0) : x.toFixed(x < 10 ? 2 : 1)) + units[i];
  }
  const fmtExact = (v) => (v == null ? "–" : v.toLocaleString("en-US"));
  const fmtTime = (sec) => new Date(sec * 1000).toLocaleString();

  // ---- the request ----
  function rangeUrl(range) {
    const params = new URLSearchParams();
    if (range === "custom") {
      const from = new Date($("custom-from").value);
      const to = new Date($("custom-to").value);
      params.set("start", from.toISOString());
      params.set("end", to.toISOString());
    } else if (RANGES[range] != null) {
      const now = Date.now();
      params.set("start", new Date(now - RANGES[range]).toISOString());
      params.set("end", new Date(now).toISOString());
    }
    const query = params.toString();
    return "../entries/range/time" + (query ? "?" + query : "");
  }

  // Seconds since the epoch of an RFC 3339 time; digits past the millisecond are dropped.
  const parseTime = (text) => Date.parse(text.replace(/(\.\d{3})\d+/, "$1")) / 1000;

  // Decodes only what is plotted: the time, the totals, the namespace figures, and the error
  // texts of entries that have them. -1 (not obtained) becomes a gap.
  function toColumns(entries) {
    const names = new Set();
    for (const e of entries) if (e.namespaces) for (const n in e.namespaces) names.add(n);
    const ns = [...names].sort();
    let order = entries.map((e, i) => [parseTime(e.time), i]);
    let sorted = true;
    for (let i = 1; i < order.length && sorted; i++) sorted = order[i - 1][0] <= order[i][0];
    if (!sorted) order = order.sort((a, b) => a[0] - b[0]);
    const n = order.length;
    const col = () => new Array(n);
    const cols = { time: new Float64Array(n), bytes: [col()], objects: [col()], errors: new Map(),
      namespaces: ns, last: null };
    for (let k = 0; k < ns.length; k++) { cols.bytes.push(col()); cols.objects.push(col()); }
    const fig = (v) => (typeof v === "number" && v >= 0 ? v : null);
    for (let j = 0; j < n; j++) {
      const e = entries[order[j][1]];
      cols.time[j] = order[j][0];
      cols.bytes[0][j] = fig(e.unique_data_bytes);
      cols.objects[0][j] = fig(e.master_objects);
      for (let k = 0; k < ns.length; k++) {
        const f = e.namespaces ? e.namespaces[ns[k]] : undefined;
        cols.bytes[k + 1][j] = f ? fig(f.unique_data_bytes) : null;
        cols.objects[k + 1][j] = f ? fig(f.master_objects) : null;
      }
      if (e.errors && e.errors.length) cols.errors.set(j, e.errors);
    }
    if (n) cols.last = entries[order[n - 1][1]];
    cols.errorIdx = [...cols.errors.keys()];
    return cols;
  }

  // ---- the latest figures ----
  function card(label, value, title, bad) {
    const div = document.createElement("div");
    div.className = "card" + (bad ? " bad" : "");
    const l = document.createElement("div");
    l.className = "label";
    l.textContent = label;
    const v = document.createElement("div");
    v.className = "value";
    v.textContent = value;
    if (title) v.title = title;
    div.append(l, v);
    return div;
  }
  function showLatest(e) {
    const box = $("latest");
    box.replaceChildren();
    if (!e) return;
    const when = fmtTime(parseTime(e.time));
    box.append(
      card("Latest entry", when, e.time),
      card("Unique data (total)", fmtBytes(e.unique_data_bytes), fmtExact(e.unique_data_bytes) + " bytes"),
      card("Master objects (total)", fmtCount(e.master_objects), fmtExact(e.master_objects)),
      card("Nodes", fmtExact(e.node_count)),
      card("Cluster", e.cluster_name || "–", "generation " + e.cluster_generation),
      card("Stable", e.cluster_stable ? "yes" : "no", null, !e.cluster_stable),
      card("Errors", String(e.errors ? e.errors.length : 0), null, e.errors && e.errors.length > 0),
    );
    for (const [name, f] of Object.entries(e.namespaces || {})) {
      box.append(card("Namespace " + name, fmtBytes(f.unique_data_bytes),
        fmtExact(f.unique_data_bytes) + " bytes, " + fmtExact(f.master_objects) + " master objects"));
    }
  }

  // ---- the charts ----
  // Marks every entry with errors on the time axis (a small triangle under the plot and a faint
  // line across it), only those in the visible range.
  function errorMarks(u) {
    const cols = view.data;
    if (!cols || cols.errorIdx.length === 0) return;
    const { top, height } = u.bbox;
    const ctx = u.ctx;
    const [min, max] = [u.scales.x.min, u.scales.x.max];
    const px = devicePixelRatio || 1;
    ctx.save();
    ctx.fillStyle = ERROR_COLOR;
    ctx.strokeStyle = "rgba(198, 40, 40, 0.25)";
    ctx.lineWidth = px;
    let lastX = -Infinity;
    for (const j of cols.errorIdx) {
      const t = cols.time[j];
      if (t < min || t > max) continue;
      const x = Math.round(u.valToPos(t, "x", true));
      if (x - lastX < 2 * px) continue; // one mark per pixel column is enough
      lastX = x;
      ctx.beginPath();
      ctx.moveTo(x, top);
      ctx.lineTo(x, top + height);
      ctx.stroke();
      ctx.beginPath();
      ctx.moveTo(x, top + height - 8 * px);
      ctx.lineTo(x - 5 * px, top + height);
      ctx.lineTo(x + 5 * px, top + height);
      ctx.closePath();
      ctx.fill();
    }
    ctx.restore();
  }

  // The entry with errors nearest to the cursor, within a few pixels, or -1.
  function errorNear(u) {
    const cols = view.data;
    const idx = u.cursor.idx;
    if (idx != null && cols.errors.has(idx)) return idx;
    if (u.cursor.left == null || u.cursor.left < 0 || cols.errorIdx.length === 0) return -1;
    const t = u.posToVal(u.cursor.left, "x");
    const ids = cols.errorIdx;
    let lo = 0, hi = ids.length - 1;
    while (lo < hi) { const mid = (lo + hi) >> 1; if (cols.time[ids[mid]] < t) lo = mid + 1; else hi = mid; }
    let best = -1, bestDist = 5;
    for (const k of [lo - 1, lo]) {
      if (k < 0 || k >= ids.length) continue;
      const d = Math.abs(u.valToPos(cols.time[ids[k]], "x") - u.cursor.left);
      if (d <= bestDist) { best = ids[k]; bestDist = d; }
    }
    return best;
  }

  function showErrors(u) {
    if (u !== hovered) return;
    const tip = $("tooltip");
    const j = view.data ? errorNear(u) : -1;
    if (j < 0) { tip.hidden = true; return; }
    const rect = u.over.getBoundingClientRect();
    tip.replaceChildren();
    const head = document.createElement("strong");
    head.textContent = "Errors at " + fmtTime(view.data.time[j]);
    const list = document.createElement("ul");
    for (const text of view.data.errors.get(j)) {
      const li = document.createElement("li");
      li.textContent = text;
      list.append(li);
    }
    tip.append(head, list);
    tip.hidden = false;
    // Beside the marked entry: to its right, or to its left near the window's right edge.
    const x = rect.left + u.valToPos(view.data.time[j], "x");
    const right = x + 12 + tip.offsetWidth <= window.innerWidth - 8;
    tip.style.left = Math.max(8, right ? x + 12 : x - 12 - tip.offsetWidth) + "px";
    tip.style.top = rect.top + 8 + "px";
  }

  function makeChart(el, title, columns, fmt) {
    const series = [{ label: "Time", value: (u, v) => (v == null ? "–" : fmtTime(v)) },
      { label: "Total", stroke: COLORS[0], width: 2, value: (u, v) => fmt(v) }];
    view.data.namespaces.forEach((name, k) => series.push({
      label: name, stroke: COLORS[(k + 1) % COLORS.length], width: 1.5, value: (u, v) => fmt(v),
    }));
    const opts = {
      title,
      width: Math.max(320, el.clientWidth - 2),
      height: 300,
      series,
      scales: { x: { time: true } },
      axes: [{}, { size: 84, values: (u, splits) => splits.map(fmt) }],
      cursor: { sync: { key: "vek" } },
      hooks: { draw: [errorMarks], setCursor: [showErrors] },
    };
    el.replaceChildren();
    const u = new uPlot(opts, [view.data.time, ...columns], el);
    u.over.addEventListener("mouseenter", () => { hovered = u; });
    u.over.addEventListener("mouseleave", () => {
      hovered = null;
      $("tooltip").hidden = true;
    });
    return u;
  }

  function draw() {
    for (const c of Object.values(view.charts)) c.destroy();
    view.charts = {
      bytes: makeChart($("chart-bytes"), "Unique data bytes", view.data.bytes, fmtBytes),
      objects: makeChart($("chart-objects"), "Master objects", view.data.objects, fmtCount),
    };
  }

  // ---- states ----
  function setState(state, message) {
    view.state = state;
    document.body.dataset.state = state;
    $("charts").hidden = state !== "ready";
    $("empty").hidden = state !== "empty";
    $("failure").hidden = state !== "error";
    if (state === "error") $("failure").textContent = message;
    $("status").textContent = state === "loading" ? "Loading…" : message || "";
    if (state !== "ready") $("tooltip").hidden = true;
  }

  async function load(range) {
    view.range = range;
    for (const b of document.querySelectorAll("[data-range]")) {
      b.setAttribute("aria-pressed", String(b.dataset.range === range));
    }
    if (inFlight) inFlight.abort();
    const controller = new AbortController();
    inFlight = controller;
    const url = rangeUrl(range);
    view.url = url;
    setState("loading");
    try {
      const res = await fetch(url, { signal: controller.signal });
      const body = await res.json();
      if (!res.ok) throw new Error(body && body.error ? body.error : "HTTP " + res.status);
      if (controller !== inFlight) return;
      view.count = body.count;
      view.data = toColumns(body.entries);
      view.namespaces = view.data.namespaces;
      showLatest(view.data.last);
      if (body.count === 0) {
        for (const c of Object.values(view.charts)) c.destroy();
        view.charts = {};
        setState("empty", "0 entries");
        return;
      }
      setState("ready", body.count.toLocaleString("en-US") + " entries");
      draw();
    } catch (err) {
      if (err.name === "AbortError") return;
      setState("error", "Could not load the entries: " + err.message);
    } finally {
      if (controller === inFlight) inFlight = null;
    }
  }

  // ---- wiring ----
  function localInput(date) {
    const pad = (n) => String(n).padStart(2, "0");
    return date.getFullYear() + "-" + pad(date.getMonth() + 1) + "-" + pad(date.getDate()) +
      "T" + pad(date.getHours()) + ":" + pad(date.getMinutes()) + ":" + pad(date.getSeconds());
  }
  for (const b of document.querySelectorAll(".ranges [data-range]")) {
    b.addEventListener("click", () => load(b.dataset.range));
  }
  $("custom").addEventListener("submit", (ev) => {
    ev.preventDefault();
    load("custom");
  });
  const now = new Date();
  $("custom-from").value = localInput(new Date(now.getTime() - 7 * DAY));
  $("custom-to").value = localInput(now);
  let resizeTimer = null;
  window.addEventListener("resize", () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => {
      for (const [key, c] of Object.entries(view.charts)) {
        const el = $(key === "bytes" ? "chart-bytes" : "chart-objects");
        c.setSize({ width: Math.max(320, el.clientWidth - 2), height: 300 });
      }
    }, 100);
  });
  load(view.range);
})();
