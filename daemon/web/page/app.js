// The dashboard: a card per unit from the daemon's event stream, relay
// buttons that show only what the unit confirmed, and the event log.
// Everything shown comes from /api/events and /api/history; text goes into
// the page as text, never as markup.
"use strict";

const units = new Map();      // id -> {state, card, buttons: Map(channel -> {relay, pulse})}
const logged = new Set();     // "unit/seq/time" of the events in the log (seq starts again with the daemon)
const LOG_LENGTH = 200;
const SILENCE_MS = 12000;     // the daemon pings every 5 s
let role = "none";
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
    loadHistory();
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
}

function buildCard(s) {
  const card = el("article", { class: "unit", "aria-label": s.name });
  const head = el("div", { class: "unit-head" });
  head.append(el("h2", {}, s.name), el("span", { class: "badge" }));
  const meta = el("div", { class: "meta" });
  meta.append(el("span", { class: "ip" }), el("span", { class: "mac" }), el("span", { class: "seen" }),
    el("span", { class: "rtt" }), el("span", { class: "reason" }));
  const list = el("ul", { class: "channels" });
  const error = el("p", { class: "error", role: "alert" });
  card.append(head, meta, list, error);
  return { state: s, card, list, error, buttons: new Map(), shape: "" };
}

// The channel rows, built again only when the names or kinds change.
function buildChannels(u) {
  const s = u.state;
  const shape = JSON.stringify([s.name, s.channels, s.kinds]);
  if (shape === u.shape) return;
  u.shape = shape;
  u.list.replaceChildren();
  u.buttons.clear();
  for (let i = 0; i < 7; i++) {
    const n = i + 1;
    const row = el("li", { class: "channel" });
    const name = el("span", { class: "name", title: s.channels[i] }, s.channels[i]);
    const kind = el("span", { class: "kind" }, s.kinds[i] === "relay" ? "relay" : "input");
    if (s.kinds[i] === "relay") {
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
  const state = !s.known && !s.online ? "unknown" : s.online ? "online" : "offline";
  badge.className = "badge " + state;
  badge.textContent = state === "unknown" ? "waiting" : state;
  u.card.classList.toggle("offline", state === "offline");
  for (const [n, b] of u.buttons) {
    const on = s.kinds[n - 1] === "relay" ? (s.outputs >> (n - 1)) & 1 : (s.inputs >> (n - 1)) & 1;
    if (b.relay) {
      b.relay.setAttribute("aria-pressed", on ? "true" : "false");
      if (!b.relay.classList.contains("pending")) b.relay.textContent = on ? "ON" : "OFF";
    } else {
      b.level.classList.toggle("on", !!on);
      b.level.textContent = on ? "ON" : "OFF";
    }
  }
  updateMeta(u);
  updateControls(u);
}

function updateMeta(u) {
  const s = u.state;
  const m = u.card.querySelector(".meta");
  m.querySelector(".ip").textContent = s.ip || "no address yet";
  m.querySelector(".mac").textContent = s.mac || "";
  m.querySelector(".seen").textContent = "seen " + clock(s.last_seen);
  m.querySelector(".rtt").textContent = s.online ? "rtt " + rtt(s.rtt_us) : "";
  m.querySelector(".reason").textContent = s.online || !s.known && s.result === 0 ? ""
    : `${s.result_name}: ${s.result_description}`;
}

function updateControls(u) {
  const allowed = connected && role === "control" && u.state.online;
  for (const b of u.buttons.values()) {
    if (b.relay) {
      b.relay.disabled = !allowed;
      b.pulse.disabled = !allowed;
    }
  }
}

function updateSummary() {
  let online = 0;
  for (const u of units.values()) online += u.state.online ? 1 : 0;
  $("summary").textContent = `${online} of ${units.size} online`;
}

// --- commands: pending until the daemon answers; the pressed state comes
// only from the unit's confirmed outputs

async function command(u, n, body, button, label) {
  if (button.classList.contains("pending")) return;
  button.classList.add("pending");
  button.setAttribute("aria-busy", "true");
  button.textContent = label;
  u.error.textContent = "";
  try {
    const r = await fetch(`/api/units/${encodeURIComponent(u.state.id)}/channels/${n}`, {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
    });
    const answer = await r.json().catch(() => ({}));
    if (!r.ok) {
      u.error.textContent = answer.result_name
        ? `${u.state.channels[n - 1]}: ${answer.result_name}: ${answer.description}`
        : `${u.state.channels[n - 1]}: ${answer.error || r.statusText}`;
    }
  } catch (e) {
    u.error.textContent = `${u.state.channels[n - 1]}: the daemon did not answer`;
  } finally {
    button.classList.remove("pending");
    button.removeAttribute("aria-busy");
    showState(u.state);
    const b = u.buttons.get(n);
    if (b && b.pulse) b.pulse.textContent = "Pulse";
  }
}

function switchRelay(u, n, button) {
  const on = (u.state.outputs >> (n - 1)) & 1;
  command(u, n, { state: on ? "off" : "on" }, button, on ? "…OFF" : "…ON");
}

function pulseRelay(u, n, button) {
  const ms = Math.max(1, Math.min(3600000, parseInt($("pulse-ms").value, 10) || 500));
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
  }
  addLog(e, live);
}

// Who made a change of outputs, in words; a name not known here shows as it is.
const SOURCE_WORDS = {
  mqtt: "MQTT",
  modbus: "Modbus",
  failsafe: "failsafe",
  pulse: "pulse ended",
  on_return: "on return",
  other: "changed outside karveld",
  api: "engine API",
};

function sourceWords(source) {
  if (!source) return "source unknown";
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
      return `${what}, ${sourceWords(e.source)}`;
    }
    case "availability_changed":
      return e.online ? "online" : `offline: ${e.code_name}`;
    case "kinds_changed":
      return "channel kinds changed";
    default:
      return null;
  }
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
