// The browser side of web_bench: dashboard pages in headless Chromium that
// note when each input's indicator changes. Commands on standard input:
//   open N     open pages until N are open, each connected; answers "ready"
//   collect    one JSON line: the first page's changes since the last collect,
//              [[[label, text, epoch ms with fraction], ...]]
//   quit
//   node web_pages.mjs URL      (KARVEL_NODE_MODULES: where playwright-core is)
import { createInterface } from "node:readline";
import { createRequire } from "node:module";

const require = createRequire(`${process.env.KARVEL_NODE_MODULES}/`);
const { chromium } = require("playwright-core");
const [base] = process.argv.slice(2);

const browser = await chromium.launch({
  executablePath: process.env.KARVEL_CHROMIUM || "/usr/bin/chromium",
  args: process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [],
});
const pages = [];
let changes = [];

// Each page in a context of its own, as each viewer has a browser of their
// own: one browser holds about six connections to a host over HTTP/1.1.
async function open() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  await page.goto(base + "/");
  await page.locator('#connection[data-state="connected"]').waitFor({ timeout: 30000 });
  await page.locator("article.unit .level").first().waitFor();
  // The first page notes each indicator's text change, with the time it
  // showed in the document; the others are the load beside it.
  if (pages.length === 0) {
    page.on("console", (m) => {
      const [tag, label, text, t] = m.text().split("\t");
      if (tag === "change") changes.push([label, text, Number(t)]);
    });
    await page.evaluate(() => {
      new MutationObserver((records) => {
        const t = performance.timeOrigin + performance.now();
        for (const r of records) {
          const el = r.target.nodeType === 1 ? r.target : r.target.parentElement;
          if (el && el.classList.contains("level"))
            console.log(["change", el.getAttribute("aria-label"), el.textContent, t].join("\t"));
        }
      }).observe(document.getElementById("units"), { subtree: true, childList: true, characterData: true });
    });
  }
  pages.push(page);
}

for await (const line of createInterface({ input: process.stdin })) {
  const [verb, arg] = line.split(" ");
  if (verb === "open") {
    while (pages.length < Number(arg)) await open();
    process.stdout.write("ready\n");
  } else if (verb === "collect") {
    process.stdout.write(JSON.stringify([changes]) + "\n");
    changes = [];
  } else if (verb === "quit") {
    break;
  }
}
// Twenty contexts can take long to close; the bench does not wait for them.
await Promise.race([browser.close(), new Promise((done) => setTimeout(done, 5000))]);
process.exit(0);
