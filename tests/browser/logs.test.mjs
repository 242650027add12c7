// The panel's log view in Chromium against the real korvane program: after a sign-in through the
// page it shows the program's own log lines, newest first, and never the panel's token or the
// password. Needs: KORVANE, CONTROL, PLAYWRIGHT, ARTIFACTS (as panel.test.mjs).
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import readline from "node:readline";

const require = createRequire(import.meta.url);
const { chromium } = require(process.env.PLAYWRIGHT);
const artifacts = process.env.ARTIFACTS;
mkdirSync(artifacts, { recursive: true });

const children = [];
const folders = [];
let closeBrowser = async () => {};
after(async () => {
  await closeBrowser().catch((e) => console.log(`closing the browser: ${e.message}`));
  for (const c of children) c.kill("SIGTERM");
  for (const d of folders) rmSync(d, { recursive: true, force: true });
});
function folder(name) {
  const d = mkdtempSync(join(tmpdir(), `korvane-logs-${name}-`));
  folders.push(d);
  return d;
}
// The first line a program writes on standard output, once it is ready.
function firstLine(cmd, args, env) {
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "inherit"] });
  children.push(child);
  return new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once("line", resolve);
    child.once("exit", (code) => reject(new Error(`${cmd} ended (${code}) before it was ready`)));
  });
}

const control = JSON.parse(await firstLine(process.env.CONTROL, [], {}));
const made = await fetch(control.admin + "/account",
  { method: "POST", body: JSON.stringify({ username: "lin", password: "pw-lin-secret", display_name: "Lin" }) });
assert.equal(made.status, 200);
const ready = await firstLine(process.env.KORVANE, ["--memory-tunnel", "--control-url", control.control],
  { KORVANE_STATE_DIR: folder("state"), KORVANE_CONTROL_URL: "" });
const address = ready.slice(ready.indexOf("http://"));
const token = address.match(/\/ui\/([0-9a-f]{32})\//)[1];

const browser = await chromium.launchPersistentContext(folder("profile"), {
  executablePath: "/usr/bin/chromium",
  headless: true,
  viewport: { width: 1280, height: 860 },
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
closeBrowser = () => browser.close();
const page = await browser.newPage();

// The text of the log view as the page draws it.
const logText = () => page.evaluate(() => {
  const main = document.querySelector("main[data-view=logs]");
  return main ? main.innerText : "";
});

test("the log view shows the program's lines after a sign-in, newest first", async () => {
  await page.goto(address + "#config");
  await page.waitForSelector("#f-username");
  await page.fill("#f-username", "lin");
  await page.fill("#f-password", "pw-lin-secret");
  await page.fill("#f-device", "studio");
  await page.click("#login");
  // Connected, as the program says it.
  await page.waitForFunction(async () => (await (await fetch("api/status", { cache: "no-store" })).json()).tunnel,
    null, { timeout: 30000, polling: 200 });

  await page.click("nav button[data-view=logs]");
  await page.waitForSelector("main[data-view=logs]");
  // The sign-in's story: asked for, signed in, connected. The page redraws on its next poll.
  await page.waitForFunction(() => {
    const main = document.querySelector("main[data-view=logs]");
    return main && main.innerText.includes("signed in as lin") && main.innerText.includes("connected: ");
  }, null, { timeout: 30000 });
  const text = await logText();
  await page.screenshot({ path: join(artifacts, "1280-logs-signed-in.png"), fullPage: true });

  const asked = text.indexOf("sign-in as lin at ");
  const signedIn = text.indexOf("signed in as lin: device studio");
  const connected = text.indexOf("connected: ");
  const starting = text.indexOf("Korvane GUI ");
  assert.ok(asked >= 0 && signedIn >= 0 && connected >= 0 && starting >= 0, text);
  assert.ok(connected < signedIn && signedIn < asked && asked < starting, `not newest first:\n${text}`);
  // Each line carries its time, and the times never grow down the list.
  const times = text.split("\n").map((l) => l.match(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /)).filter(Boolean).map((m) => m[0]);
  assert.ok(times.length >= 4, text);
  for (let i = 1; i < times.length; i++) assert.ok(times[i - 1] >= times[i], `${times[i - 1]} before ${times[i]}`);

  assert.ok(!text.includes(token), "the panel's token is in the log view");
  assert.ok(!text.includes("pw-lin-secret"), "the password is in the log view");
});

test("the document keeps the lines oldest first, at most 200", async () => {
  const logs = await page.evaluate(async () => (await (await fetch("api/status", { cache: "no-store" })).json()).logs);
  assert.ok(Array.isArray(logs) && logs.length > 0 && logs.length <= 200);
  assert.ok(logs[0].includes("Korvane GUI "), logs[0]);
  const signedIn = logs.findIndex((l) => l.includes("signed in as lin"));
  const asked = logs.findIndex((l) => l.includes("sign-in as lin"));
  assert.ok(asked >= 0 && asked < signedIn, JSON.stringify(logs));
  assert.ok(logs.every((l) => typeof l === "string" && !l.includes(token) && !l.endsWith("\n")));
});
