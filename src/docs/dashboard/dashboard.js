// The usage dashboard: reads the figures of a time range from /v1/series (reduced by the agent
// to about one bucket per pixel, each bucket's minimum and maximum kept) and draws unique data
// bytes and master objects, per namespace and in total, with uPlot. Entries with errors are
// marked on the time axis; pointing at one shows its error texts. For the range it also shows
// the peak figures, the peaks of each month (/v1/report) and a link to its CSV export.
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
    url: null,        // the last series request
    csvUrl: null,     // the CSV export of the shown range
    state: "loading", // loading | ready | empty | error
    count: 0,         // entries in the range
    peaks: null,      // the range's peak figures, as the series answer has them
    months: null,     // the periods of /v1/report?by=month for the range, once answered
    namespaces: [],
    charts: {},       // "bytes" and "objects": the uPlot instances
    data: null,       // the plotted columns (see toColumns)
    latest: null,     // the agent's latest entry, as the latest-figures cards show it
    markSpans: [],    // the error strip's runs in CSS pixels of the plot: [left, right] pairs
    reportUrl: null,  // the last report request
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
  // A time in UTC, for the parts of the page whose headers say UTC: 2024-03-05 14:00:00 UTC.
  const fmtUtc = (sec) => new Date(sec * 1000).toISOString().replace("T", " ").replace(/\.\d+Z$/, " UTC");

  // ---- the request ----
  // The range's query parameters, empty for "All".
  function rangeParams(range) {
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
    return params;
  }
  function withParams(route, params) {
    const query = params.toString();
    return route + (query ? "?" + query : "");
  }
  // About one bucket per pixel column of the charts.
  function chartWidth() {
    return Math.max(320, Math.round($("charts").clientWidth || document.body.clientWidth || 1200));
  }

  // Seconds since the epoch of an RFC 3339 time; digits past the millisecond are dropped.
  const parseTime = (text) => Date.parse(text.replace(/(\.\d{3})\d+/, "$1")) / 1000;

  // The plotted columns of a series answer: a time column, then per figure the cluster's column
  // and one per namespace (null is a gap), and the error marks in time order.
  function toColumns(body) {
    return {
      time: Float64Array.from(body.time),
      bytes: body.unique_data_bytes,
      objects: body.master_objects,
      namespaces: body.namespaces,
      marks: body.errors.slice().sort((a, b) => a.time - b.time),
      bucketSeconds: body.bucket_seconds,
      last: body.last,
    };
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

  // ---- the range's peaks ----
  function showPeaks(peaks) {
    const box = $("peaks");
    box.replaceChildren();
    if (!peaks) return;
    const at = (p) => (p.peak_time ? "at " + fmtTime(parseTime(p.peak_time)) : "no figure in the range");
    const b = peaks.unique_data_bytes;
    const o = peaks.master_objects;
    const bytes = card("Peak unique data", fmtBytes(b.peak), fmtExact(b.peak) + " bytes");
    const objects = card("Peak master objects", fmtCount(o.peak), fmtExact(o.peak));
    for (const [div, p, name] of [[bytes, b, "peak-bytes"], [objects, o, "peak-objects"]]) {
      div.id = name;
      const when = document.createElement("div");
      when.className = "when";
      when.textContent = at(p);
      if (p.peak_time) when.title = p.peak_time;
      div.append(when);
    }
    box.append(bytes, objects);
  }

  // One row per month and cluster name: its peaks and when they were reached.
  function showMonths(periods, message) {
    const body = $("months-body");
    body.replaceChildren();
    $("months-note").textContent = message || (periods && periods.length === 0 ? "No entries in this time range." : "");
    if (!periods) return;
    const td = (text, title, numeric) => {
      const cell = document.createElement("td");
      cell.textContent = text;
      if (title) cell.title = title;
      if (numeric) cell.className = "num";
      return cell;
    };
    const when = (p) => (p.peak_time ? fmtUtc(parseTime(p.peak_time)) : "–");
    for (const p of periods) {
      const tr = document.createElement("tr");
      const b = p.unique_data_bytes;
      const o = p.master_objects;
      tr.append(
        td(p.start.slice(0, 7), p.start + " – " + p.end),
        td(p.cluster_name || "–"),
        td(fmtBytes(b.peak), fmtExact(b.peak) + " bytes", true),
        td(when(b), b.peak_time),
        td(fmtCount(o.peak), fmtExact(o.peak), true),
        td(when(o), o.peak_time),
        td(fmtExact(p.entries), null, true),
        td(fmtExact(p.error_entries), null, true),
        td(fmtExact(p.hours_measured) + " / " + fmtExact(p.hours), null, true),
      );
      body.append(tr);
    }
  }

  async function loadMonths(params, signal) {
    const url = withParams("../report", new URLSearchParams([["by", "month"], ...params]));
    view.reportUrl = url;
    view.months = null;
    showMonths(null, "Loading…");
    try {
      const res = await fetch(url, { signal });
      const body = await res.json();
      if (!res.ok) throw new Error(body && body.error ? body.error : "HTTP " + res.status);
      if (signal.aborted) return;
      view.months = body.periods;
      showMonths(body.periods);
    } catch (err) {
      if (err.name === "AbortError") return;
      showMonths(null, "Could not load the report: " + err.message);
    }
  }

  // ---- the charts ----
  // Shows where entries with errors are as a strip along the bottom of the plot: each mark covers
  // its bucket (at least two pixels), and marks that touch at the chart's resolution merge into
  // one run, so a long history with many errors shows red runs under the lines instead of
  // covering them. The lines stay visible; a gap in them is a failed measurement.
  function errorMarks(u) {
    const cols = view.data;
    view.markSpans = [];
    if (!cols || cols.marks.length === 0) return;
    const { left, top, width, height } = u.bbox;
    const ctx = u.ctx;
    const [min, max] = [u.scales.x.min, u.scales.x.max];
    const px = devicePixelRatio || 1;
    const strip = 6 * px;
    const spans = [];
    for (const mark of cols.marks) {
      const t = mark.time;
      if (t < min || t > max) continue;
      const x0 = u.valToPos(t, "x", true);
      const x1 = Math.max(x0 + 2 * px, u.valToPos(t + cols.bucketSeconds, "x", true));
      const a = Math.max(left, Math.floor(x0));
      const b = Math.min(left + width, Math.ceil(x1));
      const last = spans[spans.length - 1];
      if (last && a <= last[1] + px) last[1] = Math.max(last[1], b);
      else spans.push([a, b]);
    }
    ctx.save();
    ctx.fillStyle = ERROR_COLOR;
    for (const [a, b] of spans) ctx.fillRect(a, top + height - strip, Math.max(b - a, px), strip);
    ctx.restore();
    view.markSpans = spans.map(([a, b]) => [(a - left) / px, (b - left) / px]);
  }

  // The error mark under the cursor (its bucket holds the cursor's time) or nearest to it within
  // a few pixels, or -1.
  function errorNear(u) {
    const marks = view.data.marks;
    if (u.cursor.left == null || u.cursor.left < 0 || marks.length === 0) return -1;
    const t = u.posToVal(u.cursor.left, "x");
    let lo = 0, hi = marks.length - 1;
    while (lo < hi) { const mid = (lo + hi) >> 1; if (marks[mid].time < t) lo = mid + 1; else hi = mid; }
    const before = marks[lo].time <= t ? lo : lo - 1;
    if (before >= 0 && t <= marks[before].time + view.data.bucketSeconds) return before;
    let best = -1, bestDist = 5;
    for (const k of [lo - 1, lo]) {
      if (k < 0 || k >= marks.length) continue;
      const d = Math.abs(u.valToPos(marks[k].time, "x") - u.cursor.left);
      if (d <= bestDist) { best = k; bestDist = d; }
    }
    return best;
  }

  function showErrors(u) {
    if (u !== hovered) return;
    const tip = $("tooltip");
    const k = view.data ? errorNear(u) : -1;
    if (k < 0) { tip.hidden = true; return; }
    const mark = view.data.marks[k];
    const rect = u.over.getBoundingClientRect();
    tip.replaceChildren();
    const head = document.createElement("strong");
    head.textContent = "Errors at " + fmtTime(mark.time);
    const list = document.createElement("ul");
    for (const text of mark.errors) {
      const li = document.createElement("li");
      li.textContent = text;
      list.append(li);
    }
    tip.append(head, list);
    if (mark.entries > 1) {
      const more = document.createElement("div");
      more.className = "more";
      more.textContent = "and " + (mark.entries - 1).toLocaleString("en-US") +
        " more entries with errors in the next " + fmtSpan(view.data.bucketSeconds);
      tip.append(more);
    }
    tip.hidden = false;
    // Beside the mark: to its right, or to its left near the window's right edge.
    const x = rect.left + u.valToPos(mark.time, "x");
    const right = x + 12 + tip.offsetWidth <= window.innerWidth - 8;
    tip.style.left = Math.max(8, right ? x + 12 : x - 12 - tip.offsetWidth) + "px";
    tip.style.top = rect.top + 8 + "px";
  }
  function fmtSpan(sec) {
    if (sec >= 2 * 86400) return Math.round(sec / 86400) + " days";
    if (sec >= 2 * 3600) return Math.round(sec / 3600) + " hours";
    return Math.max(1, Math.round(sec / 60)) + " minutes";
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
    const params = rangeParams(range);
    const url = withParams("../series", new URLSearchParams([...params, ["width", String(chartWidth())]]));
    view.url = url;
    view.csvUrl = withParams("../series", new URLSearchParams([...params, ["format", "csv"]]));
    $("csv").href = view.csvUrl;
    setState("loading");
    view.months = null;
    showMonths(null, "Loading…");
    try {
      const res = await fetch(url, { signal: controller.signal });
      const body = await res.json();
      if (!res.ok) throw new Error(body && body.error ? body.error : "HTTP " + res.status);
      if (controller !== inFlight) return;
      view.count = body.count;
      view.peaks = body.peaks;
      view.data = toColumns(body);
      view.namespaces = view.data.namespaces;
      // The agent's latest entry, whatever the range (older agents give only the range's last).
      view.latest = body.latest !== undefined ? body.latest : body.last;
      showLatest(view.latest);
      showPeaks(body.count ? body.peaks : null);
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
    }
    // The report loads the store again: asked once the charts are drawn, so that the two loads
    // do not share the cores meanwhile.
    if (controller === inFlight) await loadMonths(params, controller.signal);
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
