// Opens saved pages in the system's headless Chromium and reports, as JSON on
// the standard output, what each page asked for and what it links to.
//
//   node browse.mjs FILE...
//
// Every request a page makes is recorded; only file: and data: requests are
// let through, any other is aborted (and reported). The browser talks to this
// script over a pipe, so it needs no network at all and runs inside a network
// namespace without interfaces.
import fs from "node:fs";
import { pathToFileURL, fileURLToPath } from "node:url";
import puppeteer from "puppeteer-core";

const BROWSER = process.env.TROV_CHROMIUM || "/usr/bin/chromium";
const LOCAL = /^(file|data):/;

// The links of a page's markup as written (not as its scripts changed it):
// the resolved URL of each, with the element and attribute it came from, and
// the names that fragments can point to.
function collectLinks(markup) {
  const doc = new DOMParser().parseFromString(markup, "text/html");
  const base = doc.querySelector("base[href]");
  const baseURL = base ? new URL(base.getAttribute("href"), document.URL).href : document.URL;
  const found = [];
  const attrs = [["a", "href"], ["area", "href"], ["link", "href"], ["img", "src"], ["script", "src"],
                 ["iframe", "src"], ["frame", "src"], ["embed", "src"], ["source", "src"],
                 ["video", "src"], ["audio", "src"], ["object", "data"], ["form", "action"]];
  for (const [tag, attr] of attrs) {
    for (const el of doc.querySelectorAll(`${tag}[${attr}]`)) {
      const raw = el.getAttribute(attr);
      if (raw.trim() === "") continue;
      found.push({ tag, attr, raw, url: new URL(raw, baseURL).href });
    }
  }
  return found;
}

async function visit(browser, file) {
  const page = await browser.newPage();
  const requests = [];
  const failed = [];
  const errors = [];
  let pending = 0;
  // WebSocket handshakes do not pass through request interception.
  const cdp = await page.createCDPSession();
  await cdp.send("Network.enable");
  cdp.on("Network.webSocketCreated", (e) => requests.push({ url: e.url, type: "websocket" }));
  await page.setRequestInterception(true);
  page.on("request", (req) => {
    pending++;
    requests.push({ url: req.url(), type: req.resourceType(), by: req.initiator()?.type });
    if (LOCAL.test(req.url())) req.continue();
    else req.abort("blockedbyclient");
  });
  page.on("requestfinished", () => pending--);
  page.on("requestfailed", (req) => {
    pending--;
    failed.push({ url: req.url(), error: req.failure()?.errorText, by: req.initiator()?.type });
  });
  page.on("pageerror", (err) => errors.push(String(err.message || err)));
  let status = "ok";
  try {
    await page.goto(pathToFileURL(file).href, { waitUntil: "load", timeout: 20000 });
    // Requests that scripts make after the load event end too.
    for (let waited = 0; pending > 0 && waited < 5000; waited += 10) await new Promise((r) => setTimeout(r, 10));
  } catch (err) {
    status = String(err.message || err);
  }
  const links = status === "ok" ? await page.evaluate(collectLinks, fs.readFileSync(file, "utf8")) : [];
  await page.close();
  return { page: file, status, requests, failed, errors, missing: links.filter((l) => missingFile(l.url)) };
}

// A file: URL names an existing file when its path, without query and
// fragment, does.
function missingFile(url) {
  if (!url.startsWith("file:")) return false;
  const u = new URL(url);
  u.search = "";
  u.hash = "";
  const path = fileURLToPath(u);
  return !fs.existsSync(path) || !fs.statSync(path).isFile();
}

const browser = await puppeteer.launch({
  executablePath: BROWSER,
  headless: true,
  pipe: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--disable-default-apps", "--disable-extensions",
         "--disable-dev-shm-usage", "--allow-file-access-from-files"],
});
const results = [];
try {
  for (const file of process.argv.slice(2)) {
    results.push(await visit(browser, file));
  }
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(results));
