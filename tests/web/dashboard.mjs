// The dashboard in a real browser: Debian's Chromium, headless, driven by
// playwright-core. Run by browser_test.cpp, which owns the daemon and the
// simulated units: this script asks it to act with a line "ctl VERB ARGS"
// on standard output and reads "ok [VALUE]" or "error ..." back on standard
// input. It ends with "pass" (exit 0) or "fail: why" (exit 1).
//
//   node dashboard.mjs SCENARIO URL [SCREENSHOT.png]
import { createInterface } from "node:readline";
import { existsSync } from "node:fs";
import { chromium } from "playwright-core";

const [scenario, base, picture] = process.argv.slice(2);
const UNITS = JSON.parse(process.env.KARVEL_UNITS || "[]");  // [{id, name, mac, absent, channels}]
const TOKEN = process.env.KARVEL_TOKEN || "";
const READONLY_TOKEN = process.env.KARVEL_READONLY_TOKEN || "";

const replies = createInterface({ input: process.stdin })[Symbol.asyncIterator]();
async function ctl(...words) {
  process.stdout.write(`ctl ${words.join(" ")}\n`);
  const { value, done } = await replies.next();
  if (done || !value.startsWith("ok")) throw new Error(`ctl ${words.join(" ")}: ${done ? "no answer" : value}`);
  return value.slice(3);
}

function check(ok, what) {
  if (!ok) throw new Error(what);
}

function near(value, want, margin, what) {
  check(Math.abs(value - want) <= margin, `${what}: ${value}, not ${want} ± ${margin}`);
}

// Debian's Chromium: KARVEL_CHROMIUM, else chromium on PATH.
function chromiumPath() {
  if (process.env.KARVEL_CHROMIUM) return process.env.KARVEL_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(":")) {
    const p = `${dir}/chromium`;
    if (existsSync(p)) return p;
  }
  throw new Error("no chromium on PATH (set KARVEL_CHROMIUM)");
}

const browser = await chromium.launch({
  executablePath: chromiumPath(),
  // Chromium's sandbox can't start as root; as anyone else it stays on.
  args: process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [],
});

// What the page's Content-Security-Policy refused (an inline style or
// script, say): any of it fails the scenario.
const refused = [];

async function openPage(options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, ...options });
  const page = await context.newPage();
  page.on("console", (m) => {
    if (/Content Security Policy/i.test(m.text())) refused.push(m.text());
  });
  return page;
}

async function openDashboard(options) {
  const page = await openPage(options);
  await page.goto(base + "/");
  await connected(page);
  return page;
}

const relay = (page, unit, ch) => page.getByRole("button", { name: `${unit.name} ${unit.channels[ch - 1]}`, exact: true });
const level = (page, unit, ch) => page.getByRole("status", { name: `${unit.name} ${unit.channels[ch - 1]}`, exact: true });
const card = (page, unit) => page.getByRole("article", { name: unit.name, exact: true });
const timeline = (page, unit) => page.getByRole("article", { name: `${unit.name} history`, exact: true });
// A channel's strip, and its bars of one level: [{x, width, title}] on a
// strip 1000 wide.
const strip = (page, unit, ch) => timeline(page, unit).locator(`svg[aria-label^="${unit.name} ${unit.channels[ch - 1]}:"]`);
const bars = (page, unit, ch, level) => strip(page, unit, ch).locator(`rect.${level}`).evaluateAll((rects) =>
  rects.map((r) => ({ x: Number(r.getAttribute("x")), width: Number(r.getAttribute("width")),
    title: r.querySelector("title").textContent })));
const connected = (page, timeout = 10000) =>
  page.locator('#connection[data-state="connected"]').waitFor({ timeout });

async function logIn(page, token) {
  await page.goto(base + "/");
  check(new URL(page.url()).pathname === "/login", `not sent to the login form: ${page.url()}`);
  await page.getByLabel("Token").fill(token);
  await page.getByRole("button", { name: "Log in" }).click();
  await connected(page);
}

const scenarios = {
  // Every unit gets its card; an input change in the simulator shows
  // within a second.
  async lists_units() {
    const page = await openDashboard();
    for (const u of UNITS) await card(page, u).waitFor({ timeout: 5000 });
    check((await page.locator("article.unit").count()) === UNITS.length, "not one card per unit");
    // Units given by IP: their MAC from the host's neighbour table.
    for (const u of UNITS) {
      const mac = await card(page, u).locator(".mac").textContent();
      check(mac === u.mac, `${u.name} shows MAC "${mac}", not ${u.mac}`);
    }
    const [a] = UNITS;
    await ctl("inputs", a.id, "1");
    await page.locator(`#log li:has-text("${a.channels[0]} on")`).first().waitFor({ timeout: 1000 });
    check((await level(page, a, 1).textContent()) === "ON", "the input does not show ON");
  },

  // A click is pending until the unit confirmed; aria-pressed follows the
  // unit's outputs only.
  async click_switches() {
    const page = await openDashboard();
    const [, b] = UNITS;   // channel 1 of the second unit is a relay
    const button = relay(page, b, 1);
    check((await button.getAttribute("aria-pressed")) === "false", "pressed before any click");
    await ctl("delay", b.id, "600");
    await button.click();
    await page.locator(`button.relay.pending[aria-label="${b.name} ${b.channels[0]}"]`).waitFor({ timeout: 1000 });
    check((await button.getAttribute("aria-pressed")) === "false", "pressed while the command is under way");
    await page.locator(`button.relay[aria-pressed="true"][aria-label="${b.name} ${b.channels[0]}"]:not(.pending)`)
      .waitFor({ timeout: 5000 });
    check((await ctl("outputs", b.id)) === "1", "the unit's relay is not on");
    await ctl("delay", b.id, "0");
    await relay(page, b, 1).click();
    await page.locator(`button.relay[aria-pressed="false"][aria-label="${b.name} ${b.channels[0]}"]:not(.pending)`)
      .waitFor({ timeout: 5000 });
    check((await ctl("outputs", b.id)) === "0", "the unit's relay is not off");
    // The pulse field takes the daemon's bounds.
    await page.waitForFunction(() => document.getElementById("pulse-ms").max === "3600000", null, { timeout: 5000 });
    // The pulse control switches on, and the engine switches off again.
    await page.locator("#pulse-ms").fill("300");
    await page.getByRole("button", { name: `${b.name} ${b.channels[1]} pulse`, exact: true }).click();
    // The log says who switched: the page, then the pulse's own end.
    await page.locator(`#log li:has-text("${b.name}: ${b.channels[1]} on, web page")`).first().waitFor({ timeout: 5000 });
    await page.locator(`#log li:has-text("${b.name}: ${b.channels[1]} off, pulse ended")`).first()
      .waitFor({ timeout: 5000 });
    check(!(await page.locator('#log li:has-text("outputs confirmed")').count()), "a row says only outputs confirmed");
  },

  // A unit that stops answering shows offline with its reason.
  async silent_unit() {
    const page = await openDashboard();
    const [a, b] = UNITS;
    await ctl("silent", a.id);
    await card(page, a).locator(".badge.offline").waitFor({ timeout: 20000 });
    check(await relay(page, a, 2).isDisabled(), "an offline unit's relay can be clicked");
    // In words, with the code beside them.
    const reason = await card(page, a).locator(".reason").textContent();
    check(/^the unit took the connection but did not reply \(ERR_TIMEOUT_ONREAD -301\)$/.test(reason),
      `the reason shown is "${reason}"`);
    await page.locator(`#log li.offline:has-text("${a.name}: offline, the unit took the connection")`).first()
      .waitFor({ timeout: 2000 });
    check(!(await card(page, b).locator(".badge.offline").count()), "another unit shows offline");
  },

  // Two pages show the same switch.
  async two_pages() {
    const one = await openDashboard();
    const two = await openDashboard();
    const [, b] = UNITS;
    await relay(one, b, 3).click();
    await two.locator(`button.relay[aria-pressed="true"][aria-label="${b.name} ${b.channels[2]}"]`).waitFor({ timeout: 2000 });
    await relay(two, b, 3).click();
    await one.locator(`button.relay[aria-pressed="false"][aria-label="${b.name} ${b.channels[2]}"]`).waitFor({ timeout: 2000 });
  },

  // The daemon killed: the page says so at once, comes back by itself with
  // the state as it is now, and the log holds what happened before.
  async restart() {
    const page = await openDashboard();
    const [a, b] = UNITS;
    await relay(page, b, 1).click();
    await page.locator(`button.relay[aria-pressed="true"][aria-label="${b.name} ${b.channels[0]}"]`).waitFor({ timeout: 5000 });
    // Events enough that the unit's sequence number is well past where the
    // restarted daemon's will be.
    for (const v of ["1", "0", "1", "0"]) {
      await ctl("inputs", a.id, v);
      await level(page, a, 1).filter({ hasText: v === "1" ? "ON" : "OFF" }).waitFor({ timeout: 5000 });
    }
    await ctl("wait_history", "outputs_confirmed");
    await ctl("kill");
    await page.locator('#connection[data-state="disconnected"]').waitFor({ timeout: 2000 });
    check(await relay(page, b, 1).isDisabled(), "buttons stay usable while disconnected");
    await ctl("inputs", a.id, "1");
    await ctl("start");
    await connected(page, 15000);
    await level(page, a, 1).filter({ hasText: "ON" }).waitFor({ timeout: 5000 });
    check((await relay(page, b, 1).getAttribute("aria-pressed")) === "true", "the relay's state is lost");
    // A fresh page's log comes from the history written before the kill.
    const fresh = await openDashboard();
    await fresh.locator(`#log li:has-text("${b.channels[0]} on, web page")`).first().waitFor({ timeout: 5000 });
  },

  // Each channel's levels as a strip over the last hour: the seeded hour
  // of the first unit read back bar by bar (browser_test.cpp's HALL_HOUR),
  // a live switch joining its strip, the filter and its CSV link; a unit
  // never seen shows its channels unknown, not off.
  async history() {
    const page = await openDashboard();
    const [a, b] = UNITS;
    const absent = UNITS.find((u) => u.absent);
    await strip(page, a, 1).waitFor({ timeout: 5000 });
    const minute = 1000 / 60, margin = 3;  // a strip is 1000 wide; the page's clock runs a few seconds on
    const door = await bars(page, a, 1, "on");
    check(door.length === 1, `the door shows ${door.length} bars on, not 1`);
    near(door[0].x, 10 * minute, margin, "the door's bar starts");
    near(door[0].width, 10 * minute, margin, "the door's bar lasts");
    check(/^Hall I\/O Door on \d\d:\d\d:\d\d – \d\d:\d\d:\d\d \(10 min 0 s\)$/.test(door[0].title),
      `the door's bar says "${door[0].title}"`);
    // The light: on until the unit went offline, unknown while it was, on again until switched off.
    const light = await bars(page, a, 2, "on");
    check(light.length === 2, `the light shows ${light.length} bars on, not 2`);
    near(light[0].x, 30 * minute, margin, "the light's first bar starts");
    near(light[0].width, 10 * minute, margin, "the light's first bar lasts");
    near(light[1].x, 45 * minute, margin, "the light's second bar starts");
    near(light[1].width, 5 * minute, margin, "the light's second bar lasts");
    const unknown = await bars(page, a, 2, "unknown");
    check(unknown.some((u) => Math.abs(u.x - 40 * minute) <= margin && u.title.endsWith("the unit was offline")),
      `no unknown bar while the unit was offline: ${JSON.stringify(unknown)}`);
    // A switch now joins the second unit's strip.
    check((await bars(page, b, 1, "on")).length === 0, "the pump shows on before it was switched");
    await relay(page, b, 1).click();
    await strip(page, b, 1).locator("rect.on").waitFor({ timeout: 5000 });
    near((await bars(page, b, 1, "on"))[0].x, 1000, margin, "the switch's bar starts");
    // The filter: one unit, then one of its channels; the CSV link follows it.
    await page.locator("#history-unit").selectOption(b.id);
    await page.waitForFunction(() => document.querySelectorAll("article.timeline").length === 1);
    await timeline(page, b).waitFor({ timeout: 5000 });
    await page.locator("#history-channel").selectOption("1");
    check((await timeline(page, b).locator("svg.strip").count()) === 1, "the channel filter leaves more than one strip");
    const href = await page.locator("#history-csv").getAttribute("href");
    check(new URL(href, base).searchParams.get("unit") === b.id, `the CSV link is ${href}`);
    const csv = await page.evaluate(async (h) => (await fetch(h)).text(), href);
    check(csv.startsWith("time,unit,") && csv.includes(`,${b.id},`) && !csv.includes(`,${a.id},`),
      `the CSV link's answer:\n${csv}`);
    // Never seen: unknown on its card and in its strips.
    for (let ch = 1; ch <= 7; ch++) {
      const text = await level(page, absent, ch).textContent();
      check(text === "unknown", `${absent.name} channel ${ch} shows "${text}"`);
    }
    await page.locator("#history-unit").selectOption(absent.id);
    await page.locator("#history-channel").selectOption("");
    await timeline(page, absent).waitFor({ timeout: 5000 });
    // Unknown throughout, in one stretch or in several (its first failed
    // attempt, under load, may come before the history is read).
    await timeline(page, absent).locator("svg.strip").nth(6).waitFor({ timeout: 5000 });
    check((await timeline(page, absent).locator("rect.on, rect.off").count()) === 0,
      "a unit never seen shows levels in its history");
    check((await timeline(page, absent).locator("svg.strip:has(rect.unknown)").count()) === 7,
      "not every channel unknown");
  },

  // A read-only login sees everything and can switch nothing.
  async readonly() {
    const page = await openPage();
    await logIn(page, READONLY_TOKEN);
    const [, b] = UNITS;
    await card(page, b).waitFor();
    check(await relay(page, b, 1).isDisabled(), "a read-only page's relay button is enabled");
    check(await page.locator("#role").isVisible(), "the page does not say it is read-only");
    const status = await page.evaluate(async (id) => (await fetch(`/api/units/${id}/channels/1`, {
      method: "POST", headers: { "Content-Type": "application/json" }, body: '{"state":"on"}' })).status, b.id);
    check(status === 403, `the API answered ${status} to a read-only switch`);
    check((await ctl("outputs", b.id)) === "0", "the unit switched");
    // The cookie is out of the page's reach.
    check((await page.evaluate(() => document.cookie)) === "", "the session cookie is visible to scripts");
  },

  // Beyond loopback every request needs the token; the login form gives it.
  async token_needed() {
    const page = await openPage();
    const r = await page.goto(base + "/api/units");
    check(r.status() === 401, `the API answered ${r.status()} without a token`);
    await page.goto(base + "/login");
    await page.getByLabel("Token").fill("not-the-token");
    await page.getByRole("button", { name: "Log in" }).click();
    await page.getByRole("alert").filter({ hasText: "not valid" }).waitFor({ timeout: 2000 });
    await logIn(page, TOKEN);
    const [, b] = UNITS;
    await relay(page, b, 1).click();
    await page.locator(`button.relay[aria-pressed="true"][aria-label="${b.name} ${b.channels[0]}"]`).waitFor({ timeout: 5000 });
    check((await ctl("outputs", b.id)) === "1", "the unit did not switch");
    const cookies = await page.context().cookies();
    const session = cookies.find((c) => c.name === "karvel_session");
    check(session && session.httpOnly && session.sameSite === "Strict", "the session cookie is not HttpOnly, SameSite=Strict");
  },

  // 40 units on a phone's width: every card there, nothing wider than the
  // screen, the last unit's relay reachable and working.
  async many_units_phone() {
    const page = await openDashboard({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    await page.locator("article.unit").nth(UNITS.length - 1).waitFor();
    check((await page.locator("article.unit").count()) === UNITS.length, "not one card per unit");
    const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    check(wide <= 0, `the page is ${wide} px wider than the phone`);
    const last = UNITS[UNITS.length - 1];
    const button = relay(page, last, 2);
    await button.scrollIntoViewIfNeeded();
    const box = await button.boundingBox();
    check(box && box.height >= 40, "the relay buttons are too small to tap");
    await button.tap();
    await page.locator(`button.relay[aria-pressed="true"][aria-label="${last.name} ${last.channels[1]}"]`).waitFor({ timeout: 5000 });
  },

  // A press in the log and a counter reset, a cover moved from its controls
  // and stopped by its limit, the marks of the interlock groups, a switch
  // that waits for its group, and a refusal that says why (browser_test.cpp's
  // CoversCountersAndInterlocksOnThePage).
  async channel_behaviours() {
    const page = await openDashboard();
    const hall = UNITS.find((u) => u.id === "hall"), gate = UNITS.find((u) => u.id === "gate");
    const row = (ch) => card(page, gate).locator("li.channel").nth(ch - 1);
    await card(page, gate).locator(".cover").waitFor({ timeout: 5000 });
    // One mark per group, the same on each of its channels.
    const mark = (ch) => row(ch).locator(".lock").getAttribute("data-group");
    const [m4, m5, m6, m7] = [await mark(4), await mark(5), await mark(6), await mark(7)];
    check(m6 && m6 === m7, `the lamp and the horn show marks ${m6} and ${m7}`);
    check(m4 && m4 === m5 && m4 !== m6, `the cover's relays show marks ${m4} and ${m5}, the lamp ${m6}`);
    check(!(await row(1).locator(".lock").count()), "the button shows an interlock mark");
    const title = await row(6).locator(".lock").getAttribute("title");
    check(title.includes(gate.channels[6]), `the lamp's mark says "${title}"`);
    // A cover's relays are its own: no switch of theirs on the page.
    check(!(await relay(page, gate, 4).count()) && !(await relay(page, gate, 5).count()),
      "the cover's relays have switches of their own");

    // The button: its press in the log, its count, and the count's reset.
    const count = card(page, gate).locator(`output[aria-label="${gate.name} ${gate.channels[0]} count"]`);
    await count.filter({ hasText: /^0$/ }).waitFor({ timeout: 5000 });
    await ctl("inputs", gate.id, "1");
    await level(page, gate, 1).filter({ hasText: "ON" }).waitFor({ timeout: 5000 });
    await ctl("inputs", gate.id, "0");
    await count.filter({ hasText: /^1$/ }).waitFor({ timeout: 5000 });
    await page.locator(`#log li.press:has-text("${gate.name}: ${gate.channels[0]} pressed once")`).first()
      .waitFor({ timeout: 5000 });
    await page.getByRole("button", { name: `${gate.name} ${gate.channels[0]} reset count`, exact: true }).click();
    await count.filter({ hasText: /^0$/ }).waitFor({ timeout: 5000 });

    const cover = card(page, gate).locator(".cover");
    const motion = (state) => cover.locator(`.motion[data-state="${state}"]`);
    const control = (label) => page.getByRole("button", { name: `${gate.name} gate ${label}`, exact: true });
    check(/position unknown/.test(await cover.locator(".motion").textContent()), "a position is shown before any is known");
    await control("Open").click();
    await motion("opening").waitFor({ timeout: 5000 });
    check((await ctl("outputs", gate.id)) === "8", "the open relay is not on");
    await control("Stop").click();
    await motion("stopped").waitFor({ timeout: 5000 });
    check((await ctl("outputs", gate.id)) === "0", "the cover's relays are not off after stop");
    await control("Close").click();
    await motion("closing").waitFor({ timeout: 5000 });
    check((await ctl("outputs", gate.id)) === "16", "the close relay is not on");
    // The closed limit ends the travel and sets the position.
    await ctl("inputs", gate.id, "4");
    await motion("closed").filter({ hasText: "at 0 %" }).waitFor({ timeout: 5000 });
    check((await ctl("outputs", gate.id)) === "0", "the close relay is still on at the limit");
    check((await cover.locator(".position").getAttribute("aria-valuenow")) === "0", "the position bar is not at 0");
    await ctl("interlocked", gate.id, "24", "0");

    // The horn switched on while the lamp is: the lamp goes off first, and
    // the horn comes on after the group's dead time.
    await relay(page, gate, 6).click();
    await page.locator(`button.relay[aria-pressed="true"][aria-label="${gate.name} ${gate.channels[5]}"]`)
      .waitFor({ timeout: 5000 });
    await relay(page, gate, 7).click();
    await page.locator(`button.relay[aria-pressed="true"][aria-label="${gate.name} ${gate.channels[6]}"]:not(.pending)`)
      .waitFor({ timeout: 5000 });
    check((await relay(page, gate, 6).getAttribute("aria-pressed")) === "false", "the lamp stays on beside the horn");
    check((await ctl("outputs", gate.id)) === "64", "the unit has not only the horn on");
    await ctl("interlocked", gate.id, "96", "300");
    await page.locator(`#log li:has-text("${gate.channels[5]} off, interlock")`).first().waitFor({ timeout: 5000 });

    // A refused command says why, in the engine's words.
    await page.getByRole("button", { name: `${hall.name} blind Open`, exact: true }).click();
    await card(page, hall).locator(".error").filter({ hasText: "blind: ENGINE_NOT_A_RELAY:" }).waitFor({ timeout: 5000 });
  },

  // The picture for the docs: the page beside named simulated units.
  async picture() {
    const page = await openDashboard({ viewport: { width: 1360, height: 900 } });
    const [a, b, gate] = UNITS;
    await relay(page, b, 1).click();
    await relay(page, b, 4).click();
    await ctl("inputs", a.id, "5");
    await page.locator(`button.relay[aria-pressed="true"][aria-label="${b.name} ${b.channels[3]}"]`).waitFor({ timeout: 5000 });
    // The gate: closed at its limit, a few presses of its button counted,
    // then opening with its lamp on.
    const control = (label) => page.getByRole("button", { name: `${gate.name} gate ${label}`, exact: true });
    await control("Close").click();
    await ctl("inputs", gate.id, "4");
    await card(page, gate).locator('.motion[data-state="closed"]').waitFor({ timeout: 5000 });
    for (const v of ["5", "4", "5", "4", "5", "4"]) {
      await ctl("inputs", gate.id, v);
      await level(page, gate, 1).filter({ hasText: v === "5" ? "ON" : "OFF" }).waitFor({ timeout: 5000 });
    }
    await ctl("inputs", gate.id, "0");
    await relay(page, gate, 6).click();
    await control("Open").click();
    await card(page, gate).locator('.motion[data-state="opening"]').waitFor({ timeout: 5000 });
    await ctl("silent", UNITS[UNITS.length - 1].id);
    await card(page, UNITS[UNITS.length - 1]).locator(".badge.offline").waitFor({ timeout: 20000 });
    await page.waitForFunction((n) => document.querySelectorAll("article.timeline").length === n, UNITS.length);
    await page.screenshot({ path: picture, fullPage: true });
    // And on a phone's width: the first cards, then one unit's history.
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: picture.replace(/\.png$/, "-phone.png") });
    // The gate's cover and counter at a phone's width.
    await card(page, gate).evaluate((e) => e.scrollIntoView());
    await page.screenshot({ path: picture.replace(/\.png$/, "-phone-cover.png") });
    await page.locator("#history-unit").selectOption(a.id);
    await timeline(page, a).waitFor();
    await page.locator("#history").evaluate((e) => e.scrollIntoView());
    await page.screenshot({ path: picture.replace(/\.png$/, "-phone-history.png") });
  },
};

let failed = null;
try {
  if (!scenarios[scenario]) throw new Error(`no scenario ${scenario}`);
  await scenarios[scenario]();
  check(!refused.length, `the page broke its Content-Security-Policy ${refused.length} times; first: ${refused[0]}`);
} catch (e) {
  failed = e;
}
await browser.close();
if (failed) {
  process.stdout.write(`fail: ${String(failed.stack || failed).split("\n").slice(0, 4).join(" | ")}\n`);
  process.exit(1);
}
process.stdout.write("pass\n");
process.exit(0);
