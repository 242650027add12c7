// The panel page in Chromium against the real korvane program, with a control plane served over
// HTTP on loopback. Needs: KORVANE (the program), CONTROL (tests/browser's control plane),
// PLAYWRIGHT (the playwright-core folder), ARTIFACTS (where screenshots go).
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import readline from "node:readline";
import { createServer } from "node:http";

const require = createRequire(import.meta.url);
const { chromium } = require(process.env.PLAYWRIGHT);
const artifacts = process.env.ARTIFACTS;
mkdirSync(artifacts, { recursive: true });

const children = [];
const folders = [];
function folder(name) {
  const d = mkdtempSync(join(tmpdir(), `korvane-browser-${name}-`));
  folders.push(d);
  return d;
}
// Starts a program and answers its first line of standard output.
function start(cmd, args, env) {
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "inherit"] });
  children.push(child);
  const lines = readline.createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    lines.once("line", (line) => resolve(line));
    child.once("exit", (code) => reject(new Error(`${cmd} ended (${code}) before it was ready`)));
  });
}
// The browser closes in the last clean-up, before this one takes its profile folder away.
let closeBrowser = async () => {};
after(async () => {
  await closeBrowser().catch((e) => console.log(`closing the browser: ${e.message}`));
  for (const c of children) c.kill("SIGTERM");
  for (const d of folders) rmSync(d, { recursive: true, force: true });
});

const control = JSON.parse(await start(process.env.CONTROL, [], {}));
async function admin(path, body) {
  const res = await fetch(control.admin + path, { method: "POST", body: JSON.stringify(body) });
  assert.equal(res.status, 200);
  return res.json();
}
async function korvane(name) {
  const line = await start(process.env.KORVANE, ["--memory-tunnel", "--control-url", control.control],
    { KORVANE_STATE_DIR: folder(name), KORVANE_CONTROL_URL: "" });
  return line.slice(line.indexOf("http://"));
}

const browser = await chromium.launchPersistentContext(folder("profile"), {
  executablePath: "/usr/bin/chromium",
  headless: true,
  viewport: { width: 1280, height: 860 },
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
closeBrowser = () => browser.close();

const shots = [];
async function shot(page, name) {
  const file = join(artifacts, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  shots.push(file);
}
// Waits for the page to show a text in an element.
async function waitText(page, selector, text) {
  await page.waitForFunction(([s, t]) => { const e = document.querySelector(s); return e && e.textContent.includes(t); },
    [selector, text], { timeout: 30000 });
}
// No label of the topology meets another label or another device's circle, and every label lies
// inside the drawing.
async function assertTopologyClear(page) {
  const problems = await page.evaluate(() => {
    const pic = document.querySelector("#topology").getBoundingClientRect();
    const labels = [...document.querySelectorAll("#topology text")].map((e) => e.getBoundingClientRect());
    const circles = [...document.querySelectorAll("#topology circle")].map((e) => e.getBoundingClientRect());
    const meet = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    const found = [];
    labels.forEach((a, i) => {
      if (a.width === 0 && a.height === 0) return;  // an empty label draws nothing
      if (a.left < pic.left - 0.5 || a.right > pic.right + 0.5 || a.top < pic.top - 0.5 || a.bottom > pic.bottom + 0.5) {
        found.push(`label ${i} outside the drawing`);
      }
      labels.forEach((b, j) => { if (j > i && meet(a, b)) found.push(`labels ${i} and ${j} meet`); });
      circles.forEach((c, j) => { if (j !== Math.floor(i / 2) && meet(a, c)) found.push(`label ${i} meets circle ${j}`); });
    });
    return found;
  });
  assert.deepEqual(problems, []);
}
async function view(page, name) {
  await page.click(`nav button[data-view=${name}]`);
  await page.waitForSelector(`main[data-view=${name}]`);
}

await admin("/account", { username: "lin", password: "pw-lin", display_name: "Lin" });
await admin("/account", { username: "mei", password: "pw-mei", display_name: "Mei" });
const addressA = await korvane("a");
const page = await browser.newPage();
const alerts = [];
page.on("dialog", (d) => { alerts.push(d.message()); d.dismiss(); });

test("every view draws, signed out", async () => {
  await page.goto(addressA);
  await waitText(page, "#phase", "未连接");
  assert.equal(await page.title(), "Tessaly");
  assert.equal(await page.locator("nav button.on").textContent(), "仪表盘");
  await shot(page, "1280-dash-signed-out");
  for (const [name, marker] of [["config", "登录并连接"], ["adv", "启用 MagicDNS"], ["devs", "还没有设备"],
    ["topo", "绿色圆点"], ["files", "没有在线设备"], ["logs", "还没有日志"]]) {
    await view(page, name);
    await waitText(page, "main", marker);
    assert.equal(new URL(page.url()).hash, "#" + name);
    await shot(page, `1280-${name}-signed-out`);
  }
  assert.equal(await page.locator("#topology circle").count(), 0);
});

test("a fragment that names no view shows the log view with nothing highlighted", async () => {
  await page.goto(addressA + "#nothing-here");
  await page.waitForSelector("main[data-view=logs]");
  assert.equal(await page.locator("nav button.on").count(), 0);
  await page.goto(addressA + "#files");
  await page.waitForSelector("main[data-view=files]");
});

test("sign-in with a wrong, then the right password", async () => {
  await page.goto(addressA + "#config");
  await page.waitForSelector("#f-username");
  await page.fill("#f-username", " lin ");
  await page.fill("#f-password", "wrong");
  await page.fill("#f-device", "studio");
  // What the user typed survives the redraws of the next polls.
  await page.waitForResponse((r) => r.url().endsWith("api/status"));
  await page.waitForResponse((r) => r.url().endsWith("api/status"));
  assert.equal(await page.inputValue("#f-device"), "studio");
  await page.click("#login");
  await page.waitForFunction(() => document.querySelector("#login-error").textContent !== "", null, { timeout: 30000 });
  await shot(page, "1280-config-wrong-password");
  await page.fill("#f-password", "pw-lin");
  await page.click("#login");
  await view(page, "dash");
  await waitText(page, "#phase", "已连接");
  await waitText(page, "#fig-name", "studio");
  await shot(page, "1280-dash-signed-in");
});

test("devices: one, a name with markup, then thirty", async () => {
  await view(page, "devs");
  await waitText(page, "#devices", "（本机）studio");
  assert.equal(await page.locator("#devices tbody tr").count(), 1);
  await view(page, "topo");
  assert.equal(await page.locator("#topology circle").count(), 1);
  assert.equal(await page.locator("#topology line").count(), 0);
  // Alone, this device sits at the top of the ellipse.
  assert.equal(await page.locator("#topology circle").getAttribute("cx"), "380");
  assert.equal(await page.locator("#topology circle").getAttribute("cy"), "80");
  await shot(page, "1280-topo-one");

  const markup = "<b>bold</b><img src=x onerror=alert(1)>";
  await admin("/peer", { name: markup, owner: "lin", online: true });
  for (let i = 0; i < 28; i++) {
    await admin("/peer", { name: `device-${String(i).padStart(2, "0")}-with-a-long-name`, owner: "lin", online: i % 2 === 0, exit_node: i === 0 });
  }
  await view(page, "devs");
  await page.waitForFunction(() => document.querySelectorAll("#devices tbody tr").length === 30, null, { timeout: 30000 });
  assert.ok((await page.locator("#devices").textContent()).includes(markup));
  assert.equal(await page.locator("#devices b, #devices img").count(), 0);
  // Online devices first.
  const status = await page.locator("#devices tbody tr td:nth-child(4)").allTextContents();
  assert.equal(status.lastIndexOf("在线"), 15 - 1 + 1);
  assert.equal(status.indexOf("离线"), 16);
  await shot(page, "1280-devs-thirty");
  await view(page, "topo");
  assert.equal(await page.locator("#topology circle").count(), 30);
  assert.equal(await page.locator("#topology line").count(), 15);
  const labels = await page.locator("#topology text").allTextContents();
  assert.ok(labels.includes("device-00-wi"), "names are cut to 12 characters");
  assert.equal(await page.locator("#topology title", { hasText: "device-00-with-a-long-name" }).count(), 1);
  await assertTopologyClear(page);
  await shot(page, "1280-topo-thirty");
  assert.deepEqual(alerts, []);
});

test("the topology holds a hundred devices with long names", async () => {
  const big = await browser.newPage();
  await big.route("**/api/status", async (route) => {
    const res = await route.fetch();
    const doc = await res.json();
    doc.devices = Array.from({ length: 100 }, (_, i) => ({
      id: `id-${i}`, name: i % 3 ? `办公室里的第${i}台电脑还有更长的名字` : `host-${i}-with-a-long-name`,
      virtual_ip: `100.64.${i >> 8}.${(i & 255) + 1}`, account: "lin", status: i % 2 ? "离线" : "在线",
      online: i % 2 === 0, self: i === 0, seen: "", exit_node: false, routes: "",
    }));
    await route.fulfill({ response: res, json: doc });
  });
  await big.goto(addressA + "#topo");
  await big.waitForFunction(() => document.querySelectorAll("#topology circle").length === 100, null, { timeout: 30000 });
  assert.equal(await big.locator("#topology line").count(), 49);
  await assertTopologyClear(big);
  await shot(big, "1280-topo-hundred");
  await big.close();
});

test("feature buttons", async () => {
  await view(page, "adv");
  await page.click("#dns");
  await waitText(page, "#dns", "关闭 MagicDNS");
  await waitText(page, "#dns-note", "当前监听 127.0.0.1:");
  await page.click("#provide");
  await waitText(page, "#provide", "停止作为出口");
  await page.fill("#f-advertise", "10.5.0.0/24,  10.6.0.0/24");
  await page.click("#save-subnets");
  await page.waitForFunction(() => document.querySelector("#f-advertise").value === "10.5.0.0/24 10.6.0.0/24", null, { timeout: 30000 });
  const exitID = await page.locator("#f-exit option", { hasText: "device-00" }).getAttribute("value");
  await page.selectOption("#f-exit", exitID);
  await page.click("#save-exit");
  await page.waitForFunction((id) => document.querySelector("#f-exit").value === id, exitID, { timeout: 30000 });
  await shot(page, "1280-adv-features-on");
  await view(page, "dash");
  await waitText(page, "#fig-exit", "使用中");
  await waitText(page, "#fig-subnet", "广播中");
  await page.click("nav button[data-view=adv]");
  await page.click("#dns");
  await waitText(page, "#dns", "启用 MagicDNS");
});

test("an invite code made here is accepted by a second device", async () => {
  await view(page, "config");
  await page.click("#make-invite");
  await waitText(page, "#invite-line", "邀请码 ");
  const code = (await page.locator("#invite-line").textContent()).slice(4);
  assert.ok(code.length > 0);
  await shot(page, "1280-config-invite");

  const addressB = await korvane("b");
  const second = await browser.newPage();
  await second.goto(addressB + "#config");
  await second.waitForSelector("#f-username");
  await second.fill("#f-username", "mei");
  await second.fill("#f-password", "pw-mei");
  await second.fill("#f-device", "laptop");
  await second.fill("#f-invite", code);
  await second.click("#login");
  await second.click("nav button[data-view=dash]");
  await waitText(second, "#phase", "已连接");
  await second.click("nav button[data-view=devs]");
  await waitText(second, "#devices", "studio");
  await second.close();
  // The first device sees the second one after its next heartbeat.
  await view(page, "devs");
  await waitText(page, "#devices", "laptop");
});

test("the chart draws one bar per interval and the rates as text", async () => {
  // The page's clock is moved by hand; the status answers carry made-up counters.
  const chart = await browser.newPage();
  const t0 = new Date("2026-03-07T09:00:00Z");
  await chart.clock.install({ time: t0 });
  await chart.clock.pauseAt(new Date(t0.getTime() + 1000));
  let n = 0;
  await chart.route("**/api/status", async (route) => {
    const res = await route.fetch();
    const doc = await res.json();
    doc.rx_bytes = n * 3072;  // 1.5 KB/s over 2 seconds
    doc.tx_bytes = n * 2046;  // 1023 B/s
    n++;
    await route.fulfill({ response: res, json: doc });
  });
  await chart.goto(addressA);
  await chart.locator("#legend").waitFor();
  assert.ok((await chart.locator("#legend").textContent()).startsWith("下载 0 B/s"));
  for (let polls = 2; polls <= 41; polls++) {
    const answered = chart.waitForResponse((r) => r.url().endsWith("api/status"));
    await chart.clock.runFor(2000);
    await answered;
    // The page's timers are held, so wait from here rather than from inside the page.
    const want = Math.min(polls, 40) - 1;
    for (let i = 0; i < 500 && await chart.locator("#chart .bar").count() !== want; i++) await new Promise((r) => setTimeout(r, 20));
    assert.equal(await chart.locator("#chart .bar").count(), want);
  }
  assert.equal(await chart.locator("#chart .bar").count(), 39);
  assert.equal(await chart.locator("#legend").textContent(), "下载 1.5 KB/s\u3000上传 1023 B/s（来自隧道统计）");
  await shot(chart, "1280-dash-chart");
  await chart.close();
});

test("layout at 1280 and at 600 pixels", async () => {
  await page.goto(addressA);
  await waitText(page, "#phase", "已连接");
  const wide = { nav: await page.locator("nav").boundingBox(), main: await page.locator("main").boundingBox() };
  assert.ok(wide.nav.x + wide.nav.width <= wide.main.x + 1, "navigation beside the content");
  assert.equal(Math.round(wide.nav.width), 220);
  const xs = new Set(await page.locator(".grid .fig").evaluateAll((els) => els.map((e) => Math.round(e.getBoundingClientRect().x))));
  assert.equal(xs.size, 3);

  await page.setViewportSize({ width: 600, height: 900 });
  await page.waitForFunction(() => document.querySelector("nav").getBoundingClientRect().bottom <= document.querySelector("main").getBoundingClientRect().top + 1);
  const narrow = new Set(await page.locator(".grid .fig").evaluateAll((els) => els.map((e) => Math.round(e.getBoundingClientRect().x))));
  assert.equal(narrow.size, 1);
  await shot(page, "600-dash");
  for (const name of ["config", "devs", "topo", "files"]) {
    await view(page, name);
    if (name === "topo") {
      await assertTopologyClear(page);
      // Wider than the page, the drawing scrolls and opens with this device (at the top) in view.
      assert.ok(await page.evaluate(() => {
        const wrap = document.querySelector(".topo-wrap").getBoundingClientRect();
        const self = document.querySelector("#topology circle").getBoundingClientRect();
        return wrap.width < document.querySelector("#topology").getBoundingClientRect().width && self.left >= wrap.left && self.right <= wrap.right;
      }));
    }
    await shot(page, `600-${name}`);
  }
  await page.setViewportSize({ width: 1280, height: 860 });
});

test("log-out", async () => {
  await view(page, "dash");
  await page.click("#logout");
  await waitText(page, "#phase", "未连接");
  await page.waitForSelector("text=登录");
  console.log("screenshots:\n" + shots.join("\n"));
});

test("a failed poll leaves only its message", async () => {
  const fail = await browser.newPage();
  await fail.route("**/api/status", (route) => route.fulfill({ status: 500, body: "{\"error\":\"坏了\"}" }));
  await fail.goto(addressA);
  await waitText(fail, "main", "坏了");
  assert.equal(await fail.locator("main .card").count(), 0);
  await fail.close();
});

test("a page of another local origin that frames the panel shows nothing of it", async () => {
  const panel = new URL(addressA);
  // The framing page lives on another port of the same machine: a different origin that a
  // local program or a page opened by the user could serve.
  const framer = createServer((req, res) => {
    res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    res.end(`<!doctype html><title>framer</title>
      <iframe id="root" src="${panel.origin}/" width="600" height="400"></iframe>
      <iframe id="full" src="${addressA}" width="600" height="400"></iframe>`);
  });
  await new Promise((resolve) => framer.listen(0, "127.0.0.1", resolve));
  const page2 = await browser.newPage();
  try {
    await page2.goto(`http://127.0.0.1:${framer.address().port}/`);
    const frames = await Promise.all(["#root", "#full"].map(async (sel) => (await page2.$(sel)).contentFrame()));
    // Give each frame its load (refused frames load Chromium's error page); a frame that rendered
    // the panel would show its phase line within that time.
    for (const f of frames) {
      await f.waitForLoadState("load", { timeout: 30000 }).catch(() => {});
      const shown = await f.evaluate(() => !!document.querySelector("#phase")).catch(() => false);
      assert.equal(shown, false, `the panel rendered inside a frame (${f.url()})`);
    }
    await shot(page2, "framed-by-another-origin");
    // The same address opened as a page of its own still works.
    const direct = await browser.newPage();
    await direct.goto(addressA);
    await waitText(direct, "#phase", "未");
    await direct.close();
  } finally {
    await page2.close();
    framer.close();
  }
});
