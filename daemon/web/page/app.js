// The dashboard: a card per unit from the daemon's event stream, relay
// buttons that show only what the unit confirmed, each cover with its
// controls and each counter, each channel's level over the last hour or day
// from the history, and the event log.
// Everything shown comes from /api/events and /api/history; text goes into
// the page as text, never as markup.
"use strict";

const units = new Map();      // id -> {state, card, buttons: Map(channel -> {relay, pulse})}
const logged = new Set();     // "unit/seq/time" of the events in the log (seq starts again with the daemon)
const LOG_LENGTH = 200;
const SILENCE_MS = 12000;     // the daemon pings every 5 s
let role = "none";
let pulseLimits = null;       // {min, max} of a pulse's length, from /api/limits
let source = null;
let lastHeard = 0;
let connected = false;

const $ = (id) => document.getElementById(id);

function el(tag, attrs = {}, text) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === "class") e.className = v;
    else e.setAttribute(k, v);
  }
  if (text !== undefined) e.textContent = text;
  return e;
}

function clock(iso) {
  if (!iso) return "never";
  const d = new Date(iso);
  return d.toLocaleTimeString([], { hour12: false });
}

function rtt(us) {
  return us >= 1000 ? (us / 1000).toFixed(1) + " ms" : us + " µs";
}

// --- the connection

function setConnection(state, text) {
  const c = $("connection");
  c.dataset.state = state;
  c.textContent = text;
  connected = state === "connected";
  document.body.classList.toggle("stale", !connected);
  for (const u of units.values()) updateControls(u);
}

function connect() {
  if (source) source.close();
  source = new EventSource("/api/events");
  source.addEventListener("snapshot", (m) => {
    lastHeard = Date.now();
    const body = JSON.parse(m.data);
    role = body.role;
    $("role").hidden = role !== "readonly";
    $("logout").hidden = !body.login;
    showSnapshot(body.units);
    setConnection("connected", "connected");
    if (!pulseLimits) loadLimits();
    loadHistory();
    loadTimelines();
  });
  source.addEventListener("unit", (m) => {
    lastHeard = Date.now();
    showEvent(JSON.parse(m.data), true);
  });
  source.addEventListener("ping", (m) => {
    lastHeard = Date.now();
    const body = JSON.parse(m.data);
    for (const [id, seen] of Object.entries(body.seen || {})) {
      const u = units.get(id);
      if (u) {
        u.state.last_seen = seen.last_seen;
        u.state.rtt_us = seen.rtt_us;
        updateMeta(u);
      }
    }
  });
  source.onerror = () => {
    if (!source) return;
    setConnection("disconnected", "disconnected, reconnecting");
    // The browser tries again by itself unless the answer was not a stream
    // (the daemon restarted and the login is gone, say): then we look why.
    if (source.readyState === EventSource.CLOSED) setTimeout(recover, 1000);
  };
}

// The daemon's bounds of a command: the pulse field takes them.
async function loadLimits() {
  try {
    const r = await fetch("/api/limits", { cache: "no-store" });
    if (!r.ok) return;
    pulseLimits = (await r.json()).pulse_ms;
    $("pulse-ms").min = pulseLimits.min;
    $("pulse-ms").max = pulseLimits.max;
  } catch (e) {
    // Asked again at the next snapshot.
  }
}

async function recover() {
  try {
    const r = await fetch("/api/session", { cache: "no-store" });
    if (r.status === 401) {
      location.href = "/login";
      return;
    }
  } catch (e) {
    // The daemon is still away.
  }
  connect();
}

// A daemon that stops answering without closing the connection.
setInterval(() => {
  if (connected && Date.now() - lastHeard > SILENCE_MS) {
    setConnection("disconnected", "disconnected, reconnecting");
    connect();
  }
}, 1000);

// --- the cards

function showSnapshot(list) {
  const seen = new Set();
  for (const s of list) {
    seen.add(s.id);
    showState(s);
  }
  for (const [id, u] of units) {
    if (!seen.has(id)) {
      u.card.remove();
      units.delete(id);
    }
  }
  // Cards in the daemon's order.
  const box = $("units");
  for (const s of list) box.appendChild(units.get(s.id).card);
  updateSummary();
  updateHistoryUnits();
}

function buildCard(s) {
  const card = el("article", { class: "unit", "aria-label": s.name });
  const head = el("div", { class: "unit-head" });
  head.append(el("h2", {}, s.name), el("span", { class: "badge" }));
  const meta = el("div", { class: "meta" });
  meta.append(el("span", { class: "ip" }), el("span", { class: "mac" }), el("span", { class: "seen" }),
    el("span", { class: "rtt" }), el("span", { class: "reason" }));
  const list = el("ul", { class: "channels" });
  const covers = el("div", { class: "covers" });
  const counts = el("ul", { class: "counts" });
  const error = el("p", { class: "error", role: "alert" });
  card.append(head, meta, covers, list, counts, error);
  return { state: s, card, list, covers, counts, error, buttons: new Map(), coverViews: new Map(),
    countViews: new Map(), shape: "" };
}

const has = (list, n) => Array.isArray(list) && list.includes(n);
// A unit's covers, {id: {state, position}} in its state, as a list.
const coverList = (s) => Object.entries(s.covers || {}).map(([id, c]) => ({ id, ...c }));

// The interlock group a channel belongs to: its number (1, 2 …) and the
// other channels of it, so that the mark names what it links.
function groupOf(s, n) {
  const groups = s.interlock || [];
  for (let g = 0; g < groups.length; g++) {
    if (groups[g].includes(n)) return { number: g + 1, others: groups[g].filter((m) => m !== n) };
  }
  return null;
}

// The channel rows, built again only when the names or kinds change.
function buildChannels(u) {
  const s = u.state;
  const shape = JSON.stringify([s.name, s.channels, s.kinds, s.known, s.interlock, s.press, s.covered,
    Object.keys(s.counts || {}), Object.keys(s.covers || {})]);
  if (shape === u.shape) return;
  u.shape = shape;
  u.list.replaceChildren();
  u.buttons.clear();
  for (let i = 0; i < 7; i++) {
    const n = i + 1;
    const row = el("li", { class: "channel" });
    const name = el("span", { class: "name", title: s.channels[i] }, s.channels[i]);
    const group = groupOf(s, n);
    if (group) {
      const partners = group.others.map((m) => s.channels[m - 1]).join(", ");
      name.prepend(el("span", { class: "lock", "data-group": String(group.number),
        title: `interlocked with ${partners}: never on together`, "aria-label": `interlock group ${group.number}` },
      `⇄${group.number}`), " ");
    }
    // Until the unit first answers its channels' kinds are not known either.
    const kindWord = !s.known ? "" : s.kinds[i] === "relay" ? (has(s.covered, n) ? "cover" : "relay")
      : has(s.press, n) ? "press" : "input";
    const kind = el("span", { class: "kind" }, kindWord);
    // A cover's relays are moved by its controls alone, so that nothing
    // here drives its motor past the cover's own position.
    if (s.kinds[i] === "relay" && has(s.covered, n)) {
      const level = el("span", { class: "level covered", role: "status", "aria-label": `${s.name} ${s.channels[i]}` });
      row.append(name, kind, level, el("span"));
      u.buttons.set(n, { level, relayLevel: true });
    } else if (s.kinds[i] === "relay") {
      const relay = el("button", { type: "button", class: "relay", "aria-label": `${s.name} ${s.channels[i]}`,
        "aria-pressed": "false" });
      relay.addEventListener("click", () => switchRelay(u, n, relay));
      const pulse = el("button", { type: "button", class: "pulse", "aria-label": `${s.name} ${s.channels[i]} pulse` },
        "Pulse");
      pulse.addEventListener("click", () => pulseRelay(u, n, pulse));
      row.append(name, kind, relay, pulse);
      u.buttons.set(n, { relay, pulse });
    } else {
      const level = el("span", { class: "level", role: "status", "aria-label": `${s.name} ${s.channels[i]}` });
      row.append(name, kind, level, el("span"));
      u.buttons.set(n, { level });
    }
    u.list.append(row);
  }
  buildCovers(u);
  buildCounts(u);
}

// A cover's row: its name, motion and position, and open, stop, close and
// a position to go to.
function buildCovers(u) {
  const s = u.state;
  u.covers.replaceChildren();
  u.coverViews.clear();
  for (const c of coverList(s)) {
    const box = el("section", { class: "cover", "aria-label": `${s.name} cover ${c.id}` });
    const title = el("div", { class: "cover-head" });
    const motion = el("span", { class: "motion", role: "status" });
    title.append(el("strong", {}, c.id), motion);
    const bar = el("div", { class: "position", role: "meter", "aria-label": `${c.id} position`,
      "aria-valuemin": "0", "aria-valuemax": "100" });
    const fill = el("div", { class: "fill" });
    bar.append(fill);
    const controls = el("div", { class: "cover-controls" });
    const button = (label, action) => {
      const b = el("button", { type: "button", class: "cover-" + action, "aria-label": `${s.name} ${c.id} ${label}` },
        label);
      b.addEventListener("click", () => moveCover(u, c.id, { action }, b, label));
      return b;
    };
    const open = button("Open", "open"), stop = button("Stop", "stop"), close = button("Close", "close");
    const target = el("input", { type: "number", min: "0", max: "100", step: "5", value: "50",
      "aria-label": `${s.name} ${c.id} position to go to, percent` });
    const go = el("button", { type: "button", class: "cover-go", "aria-label": `${s.name} ${c.id} go to position` },
      "Go");
    go.addEventListener("click", () => {
      const at = Math.max(0, Math.min(100, parseInt(target.value, 10) || 0));
      moveCover(u, c.id, { position: at }, go, "Go");
    });
    const to = el("label", { class: "cover-to" });
    to.append(target, document.createTextNode(" %"), go);
    controls.append(open, stop, close, to);
    box.append(title, bar, controls);
    u.covers.append(box);
    u.coverViews.set(c.id, { motion, bar, fill, buttons: [open, stop, close, go], target });
  }
}

// Each counted input's count, with a reset for the control role.
function buildCounts(u) {
  const s = u.state;
  u.counts.replaceChildren();
  u.countViews.clear();
  for (const key of Object.keys(s.counts || {})) {
    const n = Number(key), i = n - 1;
    if (!(n >= 1 && n <= 7)) continue;
    const li = el("li", { class: "count" });
    const value = el("output", { "aria-label": `${s.name} ${s.channels[i]} count` });
    const reset = el("button", { type: "button", class: "reset", "aria-label": `${s.name} ${s.channels[i]} reset count` },
      "Reset");
    reset.addEventListener("click", () => resetCount(u, n, reset));
    li.append(el("span", { class: "name" }, `${s.channels[i]} count`), value, reset);
    u.counts.append(li);
    u.countViews.set(n, { value, reset });
  }
}

const MOTION_WORDS = { open: "open", opening: "opening…", closed: "closed", closing: "closing…", stopped: "stopped" };

function showCovers(u) {
  for (const c of coverList(u.state)) {
    const v = u.coverViews.get(c.id);
    if (!v) continue;
    const known = c.position !== null && c.position !== undefined;
    v.motion.textContent = (MOTION_WORDS[c.state] || c.state) + (known ? ` at ${c.position} %` : ", position unknown");
    v.motion.dataset.state = c.state;
    v.bar.classList.toggle("unknown", !known);
    v.fill.style.width = known ? `${c.position}%` : "0";
    if (known) v.bar.setAttribute("aria-valuenow", String(c.position));
    else v.bar.removeAttribute("aria-valuenow");
    v.bar.setAttribute("aria-valuetext", known ? `${c.position} % open` : "unknown");
  }
  for (const [n, v] of u.countViews) {
    const count = (u.state.counts || {})[String(n)];
    v.value.textContent = count === undefined ? "" : String(count);
  }
}

function showState(s) {
  let u = units.get(s.id);
  if (!u) {
    u = buildCard(s);
    units.set(s.id, u);
    $("units").appendChild(u.card);
  }
  // Whatever the stream says last is the state: a restarted daemon counts
  // its sequence numbers from 1 again.
  u.state = s;
  buildChannels(u);
  const badge = u.card.querySelector(".badge");
  // A unit not reached yet waits until its first attempt fails.
  const state = s.online ? "online" : !s.known && s.result === 0 ? "unknown" : "offline";
  badge.className = "badge " + state;
  badge.textContent = state === "unknown" ? "waiting" : state;
  u.card.classList.toggle("offline", state === "offline");
  for (const [n, b] of u.buttons) {
    const on = s.kinds[n - 1] === "relay" ? (s.outputs >> (n - 1)) & 1 : (s.inputs >> (n - 1)) & 1;
    if (b.relay) {
      b.relay.setAttribute("aria-pressed", on ? "true" : "false");
      if (!b.relay.classList.contains("pending")) b.relay.textContent = on ? "ON" : "OFF";
    } else if (b.relayLevel) {
      b.level.classList.toggle("on", s.known && !!on);
      b.level.classList.toggle("unknown", !s.known);
      b.level.textContent = !s.known ? "unknown" : on ? "ON" : "OFF";
    } else {
      b.level.classList.toggle("on", s.known && !!on);
      b.level.classList.toggle("unknown", !s.known);
      b.level.textContent = !s.known ? "unknown" : on ? "ON" : "OFF";
    }
  }
  showCovers(u);
  updateMeta(u);
  updateControls(u);
}

function updateMeta(u) {
  const s = u.state;
  const m = u.card.querySelector(".meta");
  m.querySelector(".ip").textContent = s.ip || "no address yet";
  m.querySelector(".mac").textContent = s.mac || "";
  m.querySelector(".mac").title = s.mac ? "MAC address" : "";
  m.querySelector(".seen").textContent = "seen " + clock(s.last_seen);
  m.querySelector(".rtt").textContent = s.online ? "rtt " + rtt(s.rtt_us) : "";
  m.querySelector(".reason").textContent = s.online || s.result === 0 ? "" : reasonText(s.reason, s.result_name, s.result);
}

// Why a unit is offline, in the daemon's words, with the code beside them.
function reasonText(words, name, code) {
  return `${words || "offline"} (${name} ${code})`;
}

function updateControls(u) {
  const allowed = connected && role === "control" && u.state.online;
  for (const b of u.buttons.values()) {
    if (b.relay) {
      b.relay.disabled = !allowed;
      b.pulse.disabled = !allowed;
    }
  }
  for (const v of u.coverViews.values()) {
    for (const b of v.buttons) b.disabled = !allowed;
    v.target.disabled = !allowed;
  }
  // A count is the daemon's own: it can be reset while the unit is away.
  for (const v of u.countViews.values()) v.reset.disabled = !(connected && role === "control");
}

function updateSummary() {
  let online = 0;
  for (const u of units.values()) online += u.state.online ? 1 : 0;
  $("summary").textContent = `${online} of ${units.size} online`;
}

// --- commands: pending until the daemon answers; the pressed state comes
// only from the unit's confirmed outputs

// A command's POST to `path`: a refusal shows under the card, named by
// `what`, with the daemon's reason (ENGINE_INTERLOCK: its description).
async function post(u, path, body, button, label, what, after) {
  if (button.classList.contains("pending")) return;
  button.classList.add("pending");
  button.setAttribute("aria-busy", "true");
  const before = button.textContent;
  button.textContent = label;
  u.error.textContent = "";
  try {
    const r = await fetch(`/api/units/${encodeURIComponent(u.state.id)}/${path}`, {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
    });
    const answer = await r.json().catch(() => ({}));
    if (!r.ok) {
      u.error.textContent = answer.result_name
        ? `${what}: ${answer.result_name}: ${answer.description}`
        : `${what}: ${answer.error || r.statusText}`;
    }
  } catch (e) {
    u.error.textContent = `${what}: the daemon did not answer`;
  } finally {
    button.classList.remove("pending");
    button.removeAttribute("aria-busy");
    button.textContent = before;
    showState(u.state);
    if (after) after();
  }
}

function command(u, n, body, button, label) {
  return post(u, `channels/${n}`, body, button, label, u.state.channels[n - 1], () => {
    const b = u.buttons.get(n);
    if (b && b.pulse) b.pulse.textContent = "Pulse";
  });
}

function moveCover(u, id, body, button, label) {
  return post(u, `covers/${encodeURIComponent(id)}`, body, button, label + "…", id);
}

function resetCount(u, n, button) {
  return post(u, `channels/${n}/count`, { count: 0 }, button, "…", `${u.state.channels[n - 1]} count`);
}

function switchRelay(u, n, button) {
  const on = (u.state.outputs >> (n - 1)) & 1;
  command(u, n, { state: on ? "off" : "on" }, button, on ? "…OFF" : "…ON");
}

function pulseRelay(u, n, button) {
  let ms = parseInt($("pulse-ms").value, 10) || 500;
  // Until the bounds are known the daemon checks alone.
  if (pulseLimits) ms = Math.max(pulseLimits.min, Math.min(pulseLimits.max, ms));
  command(u, n, { pulse_ms: ms }, button, "…");
}

// --- events and the log

function showEvent(e, live) {
  if (e.state) {
    if (e.kind === "unit_removed") {
      const u = units.get(e.unit);
      if (u) {
        u.card.remove();
        units.delete(e.unit);
      }
    } else {
      showState(e.state);
    }
    updateSummary();
    if (e.kind === "unit_added" || e.kind === "unit_removed") {
      updateHistoryUnits();
      loadTimelines();
    }
  }
  addLog(e, live);
  if (live) addTimelineRow(e);
}

// Who made a change of outputs, in words; a name not known here shows as it is.
const SOURCE_WORDS = {
  interlock: "interlock",
  auto_off: "auto-off",
  cover: "cover",
  rule: "rule",
  mqtt: "MQTT",
  modbus: "Modbus",
  sparkplug: "Sparkplug",
  failsafe: "failsafe",
  pulse: "pulse ended",
  on_return: "on return",
  other: "changed outside karveld",
  api: "engine API",
};

function sourceWords(source) {
  if (!source) return null; // a row written before sources were kept
  if (source === "web" || source.startsWith("web:")) return "web page";
  return SOURCE_WORDS[source] || source;
}

function describe(e, name, channels) {
  const ch = (n) => (channels && channels[n - 1]) || `Channel ${n}`;
  const bit = (bits, n) => ((bits >> (n - 1)) & 1 ? "on" : "off");
  switch (e.kind) {
    case "inputs_changed":
      return e.changed.map((n) => `${ch(n)} ${bit(e.new_bits, n)}`).join(", ");
    case "outputs_confirmed": {
      // The channels that changed, or that a write changed none.
      const changed = [];
      for (let n = 1; n <= 7; n++) if (((e.old_bits ^ e.new_bits) >> (n - 1)) & 1) changed.push(n);
      const what = changed.length ? changed.map((n) => `${ch(n)} ${bit(e.new_bits, n)}`).join(", ")
        : "outputs unchanged";
      const who = sourceWords(e.source);
      return who ? `${what}, ${who}` : what;
    }
    case "availability_changed":
      return e.online ? "online" : "offline, " + reasonText(e.reason, e.code_name, e.code);
    case "kinds_changed":
      return "channel kinds changed";
    case "press": {
      // A history row names its channel by its changed bit.
      const n = e.channel || (e.changed && e.changed[0]);
      return n && e.press ? `${ch(n)} ${PRESS_WORDS[e.press] || e.press}` : null;
    }
    case "cover_changed":
      return coverWords(e);
    default:
      return null;
  }
}

const PRESS_WORDS = { single: "pressed once", double: "pressed twice", long: "held (long press)" };

// A cover's change in the log when its motion changes (a position moving
// along its travel is not news); the source of a cover's start is its
// relay's change beside it.
const coverMotions = new Map(); // "unit/cover" -> the motion last logged
function coverWords(e) {
  const c = e.state && coverList(e.state).find((x) => x.id === e.cover);
  if (!c) return null;
  const key = `${e.unit}/${e.cover}`;
  if (coverMotions.get(key) === c.state) return null;
  coverMotions.set(key, c.state);
  const at = c.position === null || c.position === undefined ? "" : ` at ${c.position} %`;
  return `cover ${c.id} ${c.state}${at}`;
}

function addLog(e, live) {
  const key = `${e.unit}/${e.seq}/${e.time}`;
  if (logged.has(key)) return;
  const u = units.get(e.unit);
  const text = describe(e, u ? u.state.name : e.unit, u ? u.state.channels : null);
  if (text === null) return;
  logged.add(key);
  const li = el("li");
  if (e.kind === "availability_changed") li.className = e.online ? "online" : "offline";
  if (e.kind === "press") li.className = "press";
  const t = el("time", { datetime: e.time }, clock(e.time));
  const what = el("span");
  what.append(el("strong", {}, u ? u.state.name : e.unit), document.createTextNode(": " + text));
  li.append(t, what);
  const log = $("log");
  if (live) log.prepend(li);
  else log.append(li);
  while (log.children.length > LOG_LENGTH) log.lastChild.remove();
}

async function loadHistory() {
  try {
    const r = await fetch("/api/history?limit=100", { cache: "no-store" });
    if (!r.ok) return;
    const rows = await r.json();
    // Newest first; live events that came meanwhile stay on top.
    for (let i = rows.length - 1; i >= 0; i--) addLog(rows[i], false);
    const log = $("log");
    const items = [...log.children].sort((a, b) =>
      b.querySelector("time").getAttribute("datetime").localeCompare(a.querySelector("time").getAttribute("datetime")));
    log.replaceChildren(...items);
  } catch (e) {
    // The log fills from live events instead.
  }
}

// --- the history: a strip per channel over the last hour or day, built
// from /api/history and kept up to date from the stream

const RANGES = { hour: 3600e3, day: 86400e3 };
const HISTORY_LIMIT = 10000;  // the most /api/history gives in one answer
const KEPT = new Set(["inputs_changed", "outputs_confirmed", "kinds_changed", "availability_changed"]);
const timelines = {
  rows: new Map(),            // unit id -> its rows in time order, fetched and then streamed
  truncated: new Set(),       // units whose fetch hit the limit: nothing is known before their first row
  since: 0,                   // the start of what was fetched
  generation: 0,              // a newer fetch makes the answers of older ones void
  arrived: null,              // live events that come while a fetch runs
  pending: null,
  dirty: new Set(),           // units with rows not drawn yet
  blocks: new Map(),          // unit id -> its drawn strips
};

const historyRange = () => RANGES[$("history-range").value] || RANGES.hour;

// The filter's unit list, in the cards' order; a unit that went keeps "All units".
function updateHistoryUnits() {
  const select = $("history-unit");
  const chosen = select.value;
  const options = [el("option", { value: "" }, "All units")];
  for (const u of units.values()) options.push(el("option", { value: u.state.id }, u.state.name));
  select.replaceChildren(...options);
  select.value = units.has(chosen) ? chosen : "";
  updateHistoryChannels();
}

function updateHistoryChannels() {
  const select = $("history-channel");
  const chosen = select.value;
  const u = units.get($("history-unit").value);
  const options = [el("option", { value: "" }, "All channels")];
  for (let n = 1; n <= 7; n++) {
    options.push(el("option", { value: String(n) }, u ? `${n} ${u.state.channels[n - 1]}` : `Channel ${n}`));
  }
  select.replaceChildren(...options);
  select.value = chosen;
  updateCsvLink();
}

function updateCsvLink() {
  const q = new URLSearchParams({ format: "csv", limit: String(HISTORY_LIMIT) });
  const unit = $("history-unit").value;
  if (unit) q.set("unit", unit);
  q.set("since", new Date(Date.now() - historyRange()).toISOString());
  $("history-csv").href = "/api/history?" + q.toString();
}

// One unit at a time, so that a page of many units does not hold every
// connection the browser has for this host.
async function loadTimelines() {
  const generation = ++timelines.generation;
  const since = Date.now() - historyRange();
  const shown = [...units.keys()].filter((id) => !$("history-unit").value || id === $("history-unit").value);
  const rows = new Map(), truncated = new Set();
  timelines.arrived = [];
  $("history-note").textContent = "loading the history…";
  for (const id of shown) {
    let answer;
    try {
      const q = new URLSearchParams({ unit: id, since: new Date(since).toISOString(), limit: String(HISTORY_LIMIT) });
      const r = await fetch("/api/history?" + q.toString(), { cache: "no-store" });
      if (generation !== timelines.generation) return;
      if (r.status === 503) {
        $("history-note").textContent = "No history is kept: the daemon's configuration has no [history] table.";
        $("timelines").replaceChildren();
        timelines.arrived = null;
        return;
      }
      if (!r.ok) throw new Error(r.statusText);
      answer = await r.json();
    } catch (e) {
      if (generation !== timelines.generation) return;
      $("history-note").textContent = "The history could not be read; it is tried again when the page reconnects.";
      timelines.arrived = null;
      return;
    }
    if (generation !== timelines.generation) return;
    rows.set(id, answer);
    if (answer.length >= HISTORY_LIMIT) truncated.add(id);
  }
  timelines.rows = rows;
  timelines.truncated = truncated;
  timelines.since = since;
  // What came meanwhile and was not written yet when its unit was read.
  for (const e of timelines.arrived) {
    const list = rows.get(e.unit);
    if (list && !list.some((r) => r.seq === e.seq && r.time === e.time)) {
      list.push(e);
      list.sort((a, b) => a.time.localeCompare(b.time));
    }
  }
  timelines.arrived = null;
  $("history-note").textContent = "";
  renderTimelines();
}

// A live event of a shown unit joins its rows, as the history keeps it.
function addTimelineRow(e) {
  if (!KEPT.has(e.kind)) return;
  const { state, ...row } = e;
  if (timelines.arrived) timelines.arrived.push(row);
  const rows = timelines.rows.get(e.unit);
  if (!rows) return;
  rows.push(row);
  timelines.dirty.add(e.unit);
  if (!timelines.pending) timelines.pending = setTimeout(() => renderTimelines(timelines.dirty), 250);
}

// The levels of channel n of unit state s between start and end, from the
// unit's rows: [{from, to, level: "on"|"off"|"unknown", why}]. The daemon
// numbers a unit's events from 1 again when it starts (or the unit is
// added again), so a drop in seq starts a new run of the engine, whose
// levels carry over nothing from the last one. Within a run a level holds
// from one change to the next; while the unit is offline it is unknown.
function channelLevels(rows, s, n, start, end, truncated) {
  const kind = s.kinds[n - 1] === "relay" ? "outputs_confirmed" : "inputs_changed";
  const times = rows.map((r) => Date.parse(r.time));
  const runs = [];
  for (let i = 0; i < rows.length; i++) runs.push(i === 0 ? 0 : runs[i - 1] + (rows[i].seq <= rows[i - 1].seq ? 1 : 0));
  const last = rows.length - 1;
  const stateRun = rows.length && s.seq < rows[last].seq ? runs[last] + 1 : rows.length ? runs[last] : 0;
  const level = (bits) => ((bits >> (n - 1)) & 1 ? "on" : "off");
  const offlineAfter = (r) => r.kind === "availability_changed" && !r.online;
  const offlineBefore = (r) => r.kind === "availability_changed" && r.online;
  const runOf = (k) => (k < rows.length ? runs[k] : stateRun);
  // The bits each gap takes from its run: those after the change before
  // it, else those before the change after it (one pass each way).
  const after = new Array(rows.length + 1).fill(null), before = new Array(rows.length + 1).fill(null);
  for (let k = 1; k <= rows.length; k++) {
    if (runs[k - 1] === runOf(k)) after[k] = rows[k - 1].kind === kind ? rows[k - 1].new_bits : after[k - 1];
  }
  for (let k = rows.length - 1; k >= 0; k--) {
    before[k] = rows[k].kind === kind ? rows[k].old_bits : runs[k + 1] === runs[k] ? before[k + 1] : null;
  }
  // The level in the gap before row k (k = rows.length: up to now).
  const gap = (k) => {
    if (k === 0 && truncated) return { level: "unknown", why: "older than the rows read" };
    if (k > 0 && runs[k - 1] !== runOf(k)) return { level: "unknown", why: "the daemon was not running" };
    if (k === 0 && rows.length && offlineBefore(rows[0])) return { level: "unknown", why: "no record" };
    const online = (k === 0 || !offlineAfter(rows[k - 1])) && (k === rows.length ? s.online : !offlineBefore(rows[k]));
    if (!online) return { level: "unknown", why: "the unit was offline" };
    const bits = after[k] !== null ? after[k] : before[k];
    if (bits !== null) return { level: level(bits) };
    if (runOf(k) === stateRun && s.known) return { level: level(kind === "inputs_changed" ? s.inputs : s.outputs) };
    return { level: "unknown", why: "the unit has not been seen" };
  };
  const out = [];
  for (let k = 0; k <= rows.length; k++) {
    const from = Math.max(k === 0 ? start : times[k - 1], start);
    const to = Math.min(k === rows.length ? end : times[k], end);
    if (to <= from) continue;
    const g = gap(k);
    const prev = out[out.length - 1];
    if (prev && prev.level === g.level && prev.why === g.why && prev.to === from) prev.to = to;
    else out.push({ from, to, level: g.level, why: g.why });
  }
  return out;
}

function span(ms) {
  const s = Math.round(ms / 1000);
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s`;
  return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
}

function stamp(ms, withDate) {
  const d = new Date(ms);
  const time = d.toLocaleTimeString([], { hour12: false });
  return withDate ? `${d.toLocaleDateString([], { month: "short", day: "numeric" })} ${time}` : time;
}

const SVG = "http://www.w3.org/2000/svg";
const STRIP_WIDTH = 1000;

function strip(name, levels, start, end) {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("class", "strip");
  svg.setAttribute("viewBox", `0 0 ${STRIP_WIDTH} 10`);
  svg.setAttribute("preserveAspectRatio", "none");
  svg.setAttribute("role", "img");
  const long = end - start > RANGES.hour;
  let onCount = 0, onTime = 0, unknownTime = 0;
  for (const l of levels) {
    const x = ((l.from - start) / (end - start)) * STRIP_WIDTH;
    // A short pulse stays visible on a day's strip.
    const w = Math.max(((l.to - l.from) / (end - start)) * STRIP_WIDTH, l.level === "on" ? 2 : 0);
    const rect = document.createElementNS(SVG, "rect");
    rect.setAttribute("class", l.level);
    rect.setAttribute("x", x.toFixed(2));
    rect.setAttribute("width", w.toFixed(2));
    rect.setAttribute("y", "0");
    rect.setAttribute("height", "10");
    const title = document.createElementNS(SVG, "title");
    title.textContent = `${name} ${l.level} ${stamp(l.from, long)} – ${l.to >= end - 1000 ? "now" : stamp(l.to, long)}` +
      ` (${span(l.to - l.from)})${l.why ? ": " + l.why : ""}`;
    rect.append(title);
    svg.append(rect);
    if (l.level === "on") {
      onCount++;
      onTime += l.to - l.from;
    } else if (l.level === "unknown") {
      unknownTime += l.to - l.from;
    }
  }
  const said = [onCount ? `on ${onCount === 1 ? "once" : onCount + " times"}, ${span(onTime)} in all` : "never on"];
  if (unknownTime >= end - start - 1000) said.splice(0, 1, "unknown throughout");
  else if (unknownTime) said.push(`unknown for ${span(unknownTime)}`);
  svg.setAttribute("aria-label", `${name}: ${said.join("; ")}`);
  return { svg, summary: unknownTime === end - start ? "unknown" : onCount ? `${onCount}× on` : "off" };
}

// Every unit's strips, or only those of the units in `only` (the ones with
// new rows): a change redraws its own unit, not the whole page.
function renderTimelines(only) {
  clearTimeout(timelines.pending);
  timelines.pending = null;
  const some = only instanceof Set ? new Set(only) : null;
  timelines.dirty.clear();
  const end = Date.now(), start = end - historyRange();
  const unitFilter = $("history-unit").value, channelFilter = Number($("history-channel").value) || 0;
  const blocks = [], redrawn = [];
  for (const [id, u] of units) {
    if (unitFilter && id !== unitFilter) continue;
    const rows = timelines.rows.get(id);
    if (!rows) continue;
    const drawn = timelines.blocks.get(id);
    if (some && !some.has(id) && drawn) {
      blocks.push(drawn);
      continue;
    }
    const s = u.state;
    const block = el("article", { class: "timeline", "aria-label": `${s.name} history`, "data-unit": id });
    block.append(el("h3", {}, s.name));
    for (let n = 1; n <= 7; n++) {
      if (channelFilter && n !== channelFilter) continue;
      const levels = channelLevels(rows, s, n, Math.min(start, timelines.since), end, timelines.truncated.has(id))
        .filter((l) => l.to > start).map((l) => ({ ...l, from: Math.max(l.from, start) }));
      const { svg, summary } = strip(`${s.name} ${s.channels[n - 1]}`, levels, start, end);
      const row = el("div", { class: "timeline-row" });
      row.append(el("span", { class: "name", title: s.channels[n - 1] }, s.channels[n - 1]), svg,
        el("span", { class: "count" }, summary));
      block.append(row);
    }
    const axis = el("div", { class: "axis", "aria-hidden": "true" });
    axis.append(el("span"));
    const ticks = el("div", { class: "ticks" });
    for (let i = 0; i <= 4; i++) {
      const t = start + ((end - start) * i) / 4;
      ticks.append(el("span", {}, i === 4 ? "now" : stamp(t, false).slice(0, 5)));
    }
    axis.append(ticks, el("span"));
    block.append(axis);
    timelines.blocks.set(id, block);
    blocks.push(block);
    redrawn.push(id);
  }
  if (some) {
    // Only the redrawn ones change places; the others stay as they are.
    for (const id of redrawn) {
      const old = $("timelines").querySelector(`[data-unit="${CSS.escape(id)}"]`);
      if (!old) return renderTimelines(); // not on the page yet: lay it all out
      old.replaceWith(timelines.blocks.get(id));
    }
  } else {
    $("timelines").replaceChildren(...blocks);
  }
  updateCsvLink();
}

$("history-unit").addEventListener("change", () => {
  updateHistoryChannels();
  loadTimelines();
});
$("history-channel").addEventListener("change", () => renderTimelines());
$("history-range").addEventListener("change", () => {
  updateCsvLink();
  loadTimelines();
});
// The strips move on with the clock.
setInterval(() => {
  if (connected) renderTimelines();
}, 15000);

// A hidden tab gives its stream back: a browser keeps about six connections
// to one host over HTTP/1.1 and each open stream holds one, so tabs left in
// the background would keep a new one from loading. Shown again, it starts
// from a fresh snapshot.
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "hidden") {
    if (source) source.close();
    source = null;
    setConnection("paused", "paused while hidden");
  } else if (!source) {
    connect();
  }
});

if (document.visibilityState === "hidden") setConnection("paused", "paused while hidden");
else connect();
