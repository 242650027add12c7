// The panel page in Chromium against the real korvane program, with a control plane served over
// HTTP on loopback. Needs: KORVANE (the program), CONTROL (tests/browser's control plane),
// PLAYWRIGHT (the playwright-core folder), ARTIFACTS (where screenshots go).
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import readline from "node:readline";
import { createServer } from "node:http";
import { contrastReport, brokenInside } from "./legible.mjs";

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
// A korvane program of its own: its panel's address and the process.
async function program(name) {
  const line = await start(process.env.KORVANE, ["--memory-tunnel", "--control-url", control.control],
    { KORVANE_STATE_DIR: folder(name), KORVANE_CONTROL_URL: "" });
  return { address: line.slice(line.indexOf("http://")), child: children[children.length - 1] };
}
async function korvane(name) {
  return (await program(name)).address;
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
    // No line crosses a label: each line clipped to each label's box (in the drawing's own units)
    // leaves nothing.
    const boxes = [...document.querySelectorAll("#topology text")].map((e) => e.getBBox());
    [...document.querySelectorAll("#topology line")].forEach((l, k) => {
      const [x1, y1, x2, y2] = ["x1", "y1", "x2", "y2"].map((n) => parseFloat(l.getAttribute(n)));
      boxes.forEach((b, i) => {
        if (b.width === 0) return;
        let t0 = 0, t1 = 1;
        const dx = x2 - x1, dy = y2 - y1;
        for (const [p, q] of [[-dx, x1 - b.x], [dx, b.x + b.width - x1], [-dy, y1 - b.y], [dy, b.y + b.height - y1]]) {
          if (p === 0) { if (q < 0) { t0 = 1; t1 = 0; } continue; }
          const t = q / p;
          if (p < 0) t0 = Math.max(t0, t); else t1 = Math.min(t1, t);
        }
        if (t0 < t1) found.push(`line ${k} crosses label ${i} (${document.querySelectorAll("#topology text")[i].textContent})`);
      });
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
  // Signed out, nothing that needs a connection claims a value.
  for (const id of ["#fig-ip", "#fig-online", "#fig-exit", "#fig-subnet", "#fig-files"]) {
    assert.equal(await page.locator(id).textContent(), "—", id);
  }
  for (const [name, marker] of [["config", "登录并连接"], ["adv", "启用 MagicDNS"], ["devs", "还没有设备"],
    ["topo", "绿色圆点"], ["files", "没有在线设备"], ["logs", "日志"]]) {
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
  // The window opens the file view on a page already shown by changing its address's fragment.
  await page.evaluate(() => { location.hash = "devs"; });
  await page.waitForSelector("main[data-view=devs]");
  await page.evaluate(() => { location.hash = "files"; });
  await page.waitForSelector("main[data-view=files]");
  assert.equal(await page.locator("nav button.on").textContent(), "文件快传");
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
  assert.ok(labels.includes("device-00-wi…"), "names are cut to 12 characters and end with a sign of the cut");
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
  // Download and upload side by side, each against the same scale, with a key for each colour.
  const heights = await chart.locator("#chart .bar").last().evaluate((b) =>
    [b.querySelector(".down"), b.querySelector(".up")].map((e) => e.getBoundingClientRect().height));
  assert.ok(Math.abs(heights[0] - 140) < 1, `download bar ${heights[0]}`);
  assert.ok(Math.abs(heights[1] - 140 * 1023 / 1536) < 1, `upload bar ${heights[1]}`);
  const keys = await chart.locator("#legend .key").evaluateAll((ks) => ks.map((k) => getComputedStyle(k).backgroundColor));
  const bars = await chart.locator("#chart .bar").last().evaluate((b) => [".down", ".up"].map((c) => getComputedStyle(b.querySelector(c)).backgroundColor));
  assert.deepEqual(keys, bars);
  assert.notEqual(bars[0], bars[1]);
  await shot(chart, "1280-dash-chart");
  // The clock is the whole browser's: the pages of later tests need their timers running.
  await chart.clock.resume();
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

// The sign-in form filled in on a page of a program of its own.
async function fillSignIn(p, device) {
  await p.waitForSelector("#f-username");
  await p.fill("#f-username", "lin");
  await p.fill("#f-password", "pw-lin");
  await p.fill("#f-device", device);
}
const GONE = "无法连接到 Tessaly，程序可能已退出";

test("a sign-in the control plane answers badly shows the program's words in the sign-in line", async () => {
  const { address } = await program("bad-answers");
  const p = await browser.newPage();
  try {
    await p.goto(address + "#config");
    await fillSignIn(p, "bad-answers");
    // Not JSON and a server error, in the program's Chinese words with nothing of the parser's
    // or the server's own text; a refusal with its reason kept after a colon. Each shown whole.
    for (const [mode, text, want, never] of [
      ["garbage", "", /^控制面的回答无法识别。/, /json|exception|register failed|<html/i],
      ["bad_gateway", "", /^控制面出了故障（HTTP 502），请稍后再试。$/, /register failed|<html|upstream/i],
      ["refuse", "device limit reached", /[:：] ?device limit reached$/, /bad request|400/i]]) {
      await admin("/mode", { mode, text });
      const answered = p.waitForResponse((r) => r.url().endsWith("api/login"));
      await p.click("#login");
      const res = await answered;
      assert.equal(res.status(), 502, mode);
      const said = (await res.json()).error;
      assert.ok(said.trim().length > 0, mode);
      await p.waitForFunction((s) => document.querySelector("#login-error").textContent === s, said, { timeout: 30000 });
      assert.match(said, want, mode);
      assert.doesNotMatch(said, never, mode);
      await p.waitForSelector("#login:not([disabled])");
      assert.doesNotMatch(await p.evaluate(() => document.body.innerText), /Failed to fetch|请求失败/);
      await shot(p, `1280-config-${mode}`);
    }
  } finally {
    await admin("/mode", { mode: "normal" });
    await p.close();
  }
});

// One signed-in page for the tests below: signed in through a slow control plane.
const slowOne = {};
test("a slow sign-in keeps its button busy and a second click sends nothing", async () => {
  const { address } = await program("slow");
  const p = await browser.newPage();
  Object.assign(slowOne, { address, page: p });
  const logins = [];
  p.on("request", (r) => { if (r.url().endsWith("api/login")) logins.push(r.method()); });
  await p.goto(address + "#config");
  await fillSignIn(p, "slow-one");
  await admin("/slow", { ms: 2500 });
  try {
    await p.dblclick("#login");
    await waitText(p, "#login", "登录中…");
    assert.equal(await p.locator("#login").isDisabled(), true);
    await p.click("#login", { force: true });
    await shot(p, "1280-config-signing-in");
    await p.waitForFunction(() => document.querySelector("#login").textContent === "登录并连接", null, { timeout: 30000 });
  } finally {
    await admin("/slow", { ms: 0 });
  }
  assert.deepEqual(logins, ["POST"]);
  assert.equal((await admin("/sign-ins", { name: "slow-one" })).count, 1);
  assert.equal(await p.locator("#login-error").textContent(), "");
  // Signed in, the view says who is signed in, where, and in which network, above the form.
  const status = await p.evaluate(() => fetch("api/status").then((r) => r.json()));
  await waitText(p, "#signed-in", new URL(control.control).host);
  const line = await p.locator("#signed-in").textContent();
  assert.ok(line.includes("lin") && line.includes(status.network_name), line);
  assert.ok(await p.evaluate(() => document.querySelector("#signed-in").compareDocumentPosition(document.querySelector("#f-username")) & Node.DOCUMENT_POSITION_FOLLOWING));
  await shot(p, "1280-config-signed-in");
});

test("actions that worked say so for a moment", async () => {
  const p = slowOne.page;
  await browser.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(slowOne.address).origin });
  await view(p, "dash");
  await waitText(p, "#phase", "已连接");
  await p.click("#copy");
  await waitText(p, "#copy", "已复制");
  assert.equal(await p.evaluate(() => navigator.clipboard.readText()), await p.locator("#fig-ip").textContent());
  await shot(p, "1280-dash-copied");
  await waitText(p, "#copy", "复制");
  await view(p, "adv");
  await p.click("#save-exit");
  await waitText(p, "#save-exit", "已保存");
  await p.fill("#f-advertise", "10.7.0.0/24");
  await p.click("#save-subnets");
  await waitText(p, "#save-subnets", "已保存并广播");
  await shot(p, "1280-adv-saved");
  await view(p, "config");
  await p.click("#personal");
  await waitText(p, "#personal", "已回到我的网络");
  // And go back to what they were.
  await p.waitForFunction(() => document.querySelector("#personal").textContent === "回到我的网络", null, { timeout: 30000 })
    .catch(async (e) => { throw new Error(e.message + "\nthe page: " + await p.evaluate(() => document.body.innerText)); });
});

test("a send clears the line of the one before, shows its upload, and its row the size and a state in words", async () => {
  const p = slowOne.page;
  await admin("/peer", { name: "upload-target", owner: "lin", online: true });
  await view(p, "files");
  await p.waitForSelector("#f-peer option:text-matches('upload-target')", { state: "attached", timeout: 60000 });
  await p.selectOption("#f-peer", { label: await p.locator("#f-peer option", { hasText: "upload-target" }).textContent() });
  await p.click("#send");
  await waitText(p, "#send-line", "请选择在线设备和文件");
  const file = join(folder("upload"), "note.txt");
  writeFileSync(file, "x".repeat(256 * 1024));
  await p.setInputFiles("#f-file", file);
  await p.evaluate(() => {
    window.sendLines = [];
    new MutationObserver(() => { const l = document.querySelector("#send-line"); if (l) window.sendLines.push(l.textContent); })
      .observe(document.querySelector("main"), { subtree: true, childList: true, characterData: true });
  });
  await p.click("#send");
  await waitText(p, "#send-line", "已开始发送");
  const seen = await p.evaluate(() => window.sendLines);
  // From the click on, the line showed the upload and then the answer, never the earlier message.
  // (The browser counts the form's own bytes too.)
  const upload = /^正在上传 \d+%（[\d.]+ (B|KB) \/ 25\d\.\d KB）$/;
  assert.ok(seen.includes("正在上传 0%（0 B / 256.0 KB）"), JSON.stringify(seen));
  assert.ok(seen.some((t) => upload.test(t)) && seen.every((t) => t === "已开始发送" || upload.test(t)), JSON.stringify(seen));
  assert.equal(await p.locator("#send").textContent(), "发送");
  // The peer is made up, so the transfer cannot reach it; whatever became of it reads in words.
  const row = p.locator("#transfers tbody tr", { has: p.locator("td", { hasText: "note.txt" }) }).first();
  await row.waitFor({ timeout: 30000 });
  const cells = await row.locator("td").allTextContents();
  assert.equal(cells[5], "256.0 KB");
  assert.match(cells[3], /^(等待确认|传输中|已完成|已拒绝|已取消|失败)/);
  assert.doesNotMatch(cells[3], /^(waiting|active|done|rejected|cancelled|error)/);
});

// Documents made up around the program's own, for states a test cannot reach otherwise: every
// kind of transfer, routes of this device, another account's device with routes to allow.
function richDocument(doc, step) {
  const self = doc.devices.find((d) => d.self);
  if (self) Object.assign(self, { routes: "10.5.0.0/24 10.6.0.0/24", exit_node: true });
  const peer = doc.devices.find((d) => !d.self) || { name: "", virtual_ip: "" };
  doc.devices.push({ id: "stranger", name: "别人的路由器 with a long name", virtual_ip: "100.64.9.9", account: "mei", status: "在线",
    online: true, self: false, seen: "03-07 09:05", exit_node: false, routes: "192.168.50.0/24", route_consent: "",
    route_states: [{ route: "192.168.50.0/24", state: "waiting", reason: "另一个账号的设备，需要你允许" },
      { route: "10.0.0.0/8", state: "skipped", reason: "和本机的局域网 10.0.0.0/8 重叠" }] });
  doc.transfers = ["waiting", "active", "done", "rejected", "cancelled", "error"].map((status, i) => ({
    id: `t${i}`, name: ["季度报告 2026.pdf", "photos.zip", "a-file-with-a-rather-long-name-for-the-table.tar.gz", "unwanted.txt", "big.iso", "notes.md"][i],
    peer: peer.name, peer_ip: peer.virtual_ip, direction: i % 2 ? "send" : "recv",
    done: [0, 1048576 * (1 + 2 * step), 12897485, 0, 1e6, 3000][i], total: [12897485, 157286400, 12897485, 4096, 6e6, 1e4][i],
    status, error: ["", "", "", "已拒绝", "已取消", "对方拒绝接收"][i], peer_account: i === 4 ? "mei" : "lin", peer_own: i !== 4 }));
  return doc;
}

test("transfer rows show words, sizes and the speed; this device's row its routes and exit offer", async () => {
  const p = await browser.newPage();
  let step = 0;
  await p.route("**/api/status", async (route) => {
    const res = await route.fetch();
    await route.fulfill({ response: res, json: richDocument(await res.json(), step++) });
  });
  try {
    await p.goto(slowOne.address + "#files");
    await p.waitForSelector("#transfers tr[data-status=error]");
    // The running one moved 2 MiB between two polls about 2 s apart.
    await p.waitForFunction(() => /^\d+% · [\d.]+ (B|KB|MB)\/s$/.test(document.querySelector("#transfers tr[data-status=active] td:nth-child(5)").textContent), null, { timeout: 30000 });
    const cells = await p.locator("#transfers tbody tr").evaluateAll((rows) => rows.map((r) => [r.dataset.status, ...[...r.cells].map((c) => c.textContent)]));
    const by = Object.fromEntries(cells.map((c) => [c[0], c.slice(1)]));
    assert.deepEqual(Object.fromEntries(Object.entries(by).map(([k, c]) => [k, c[3]])), {
      waiting: "等待确认", active: "传输中", done: "已完成", rejected: "已拒绝", cancelled: "已取消", error: "失败：对方拒绝接收" });
    assert.deepEqual([by.waiting[5], by.active[5], by.rejected[5]], ["12.3 MB", "150.0 MB", "4.0 KB"]);
    assert.deepEqual([by.waiting[4], by.done[4]], ["0%", "100%"]);
    const rate = /· ([\d.]+) MB\/s$/.exec(by.active[4]);
    assert.ok(rate && +rate[1] > 0.3 && +rate[1] < 3, by.active[4]);
    await shot(p, "1280-files-every-state");
    await view(p, "devs");
    const first = await p.locator("#devices tbody tr").first().locator("td").allTextContents();
    assert.ok(first[0].startsWith("（本机）"), first[0]);
    assert.equal(first[6], "出口 10.5.0.0/24 10.6.0.0/24");
    // The exit offer's note is its own card, not part of the name lookups.
    await view(p, "adv");
    assert.equal(await p.locator("section.card", { has: p.locator("#forward-note") }).locator("h2").textContent(), "本机作为出口时");
  } finally {
    await p.close();
  }
});

// Every view at both widths: every text legible, no address or name broken over two lines,
// and every name cut short carries the whole of it.
async function assertLegible(p, label) {
  const doc = await p.evaluate(() => fetch("api/status").then((r) => r.json()));
  const names = [...(doc.devices || []).map((d) => d.name), ...(doc.transfers || []).map((t) => t.name)].filter((n) => n);
  const found = [];
  for (const width of [1280, 600]) {
    await p.setViewportSize({ width, height: 860 });
    for (const name of ["dash", "config", "adv", "devs", "topo", "files", "logs"]) {
      await view(p, name);
      const c = await contrastReport(p);
      assert.ok(c.count > 5, `${label} ${width} ${name}: only ${c.count} texts seen`);
      for (const x of c.problems) found.push(`${label} ${width} ${name}: "${x.text}" ${x.ratio}:1 (needs ${x.need}) ${x.fg} on ${x.bg}`);
      for (const x of await brokenInside(p, names)) found.push(`${label} ${width} ${name}: "${x}" breaks inside`);
      const cuts = await p.locator(".cut").evaluateAll((es) => es.filter((e) => e.title !== e.textContent).map((e) => e.textContent));
      for (const x of cuts) found.push(`${label} ${width} ${name}: "${x}" has no title`);
      await shot(p, `${width}-${name}-${label}`);
    }
  }
  await p.setViewportSize({ width: 1280, height: 860 });
  assert.deepEqual(found, []);
}

test("every view is legible at 1280 and 600 pixels, signed out and signed in with every kind of row", async () => {
  const out = await browser.newPage();
  const full = await browser.newPage();
  let step = 0;
  await full.route("**/api/status", async (route) => {
    const res = await route.fetch();
    await route.fulfill({ response: res, json: richDocument(await res.json(), step++) });
  });
  try {
    const { address } = await program("legible");
    await out.goto(address);
    await waitText(out, "#phase", "未连接");
    await assertLegible(out, "legible-signed-out");
    await full.goto(slowOne.address);
    await waitText(full, "#phase", "已连接");
    await full.waitForFunction(() => fetch("api/status").then((r) => r.json()).then((d) => d.devices.length > 10));
    await assertLegible(full, "legible-signed-in");
  } finally {
    await out.close();
    await full.close();
  }
});

test("the topology keeps labels clear of lines with 16 devices", async () => {
  const p = await browser.newPage();
  await p.route("**/api/status", async (route) => {
    const res = await route.fetch();
    const doc = await res.json();
    doc.devices = Array.from({ length: 16 }, (_, i) => ({
      id: `id-${i}`, name: i % 3 ? `办公室的第${i}台电脑` : `host-${i}-with-a-long-name`, virtual_ip: `100.64.0.${i + 1}`,
      account: "lin", status: i % 2 ? "离线" : "在线", online: i % 2 === 0, self: i === 0, seen: "", exit_node: false, routes: "",
    }));
    await route.fulfill({ response: res, json: doc });
  });
  try {
    for (const width of [1280, 600]) {
      await p.setViewportSize({ width, height: 860 });
      await p.goto(slowOne.address + "#topo");
      await p.waitForFunction(() => document.querySelectorAll("#topology circle").length === 16, null, { timeout: 30000 });
      assert.equal(await p.locator("#topology line").count(), 7);
      await assertTopologyClear(p);
      // A cut name says so, and the whole name is one hover away.
      assert.ok((await p.locator("#topology text").allTextContents()).includes("host-0-with-…"));
      assert.equal(await p.locator("#topology title", { hasText: "host-0-with-a-long-name" }).count(), 1);
      await shot(p, `${width}-topo-sixteen`);
    }
  } finally {
    await p.close();
  }
});

test("a program that stops answering: the page says so, keeps asking, and draws again when it answers", async () => {
  const { address, child } = await program("stopping");
  const p = await browser.newPage();
  const polls = [];
  p.on("request", (r) => { if (r.url().endsWith("api/status")) polls.push(r); });
  try {
    await p.goto(address + "#devs");
    await p.waitForSelector("main[data-view=devs]");
    // Held still, the program takes connections but never answers them.
    child.kill("SIGSTOP");
    await waitText(p, "#poll-error", GONE);
    assert.equal(await p.locator("main .card").count(), 0);
    child.kill("SIGCONT");
    await p.waitForSelector("main[data-view=devs] #devices", { timeout: 30000 });
    // Gone for good (ended as by a crash): every poll is refused, and the page goes on asking.
    child.kill("SIGKILL");
    await waitText(p, "#poll-error", GONE);
    const before = polls.length;
    for (let i = 0; i < 300 && polls.length <= before; i++) await new Promise((r) => setTimeout(r, 100));
    assert.ok(polls.length > before, "no poll after the program went");
    const text = await p.evaluate(() => document.body.innerText);
    assert.ok(!text.includes("Failed to fetch"), text);
    const c = await contrastReport(p);
    assert.deepEqual(c.problems, []);
    await shot(p, "1280-program-gone");
    // Another view chosen meanwhile shows the same sentence, and is drawn once the program is back.
    await p.click("nav button[data-view=dash]");
    assert.equal(await p.locator("#poll-error").textContent(), GONE);
    assert.equal(await p.locator("nav button.on").textContent(), "仪表盘");
  } finally {
    await p.close();
  }
});

// The log view against a program of its own, whose log begins where it started: after a sign-in
// through the page it shows the program's own lines, newest first, and never the panel's token
// or the password.
let logsPage = null;
let logsToken = "";
test("the log view shows the program's lines after a sign-in, newest first", async () => {
  const address = await korvane("logs");
  logsToken = address.match(/\/ui\/([0-9a-f]{32})\//)[1];
  logsPage = await browser.newPage();
  const p = logsPage;
  await p.goto(address + "#config");
  await p.waitForSelector("#f-username");
  await p.fill("#f-username", "lin");
  await p.fill("#f-password", "pw-lin");
  await p.fill("#f-device", "studio");
  await p.click("#login");
  // Connected, as the program says it.
  await p.waitForFunction(async () => (await (await fetch("api/status", { cache: "no-store" })).json()).tunnel,
    null, { timeout: 30000, polling: 200 });

  await p.click("nav button[data-view=logs]");
  await p.waitForSelector("main[data-view=logs]");
  // The sign-in's story: asked for, signed in, connected. The page redraws on its next poll.
  await p.waitForFunction(() => {
    const main = document.querySelector("main[data-view=logs]");
    return main && main.innerText.includes("signed in as lin") && main.innerText.includes("connected: ");
  }, null, { timeout: 30000 });
  const text = await p.evaluate(() => document.querySelector("main[data-view=logs]").innerText);
  await p.screenshot({ path: join(artifacts, "1280-logs-signed-in.png"), fullPage: true });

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

  assert.ok(!text.includes(logsToken), "the panel's token is in the log view");
  assert.ok(!text.includes("pw-lin"), "the password is in the log view");
});

test("the document keeps the log lines oldest first, at most 200", async () => {
  assert.ok(logsPage, "needs the sign-in of the log view's test");
  const logs = await logsPage.evaluate(async () => (await (await fetch("api/status", { cache: "no-store" })).json()).logs);
  assert.ok(Array.isArray(logs) && logs.length > 0 && logs.length <= 200);
  assert.ok(logs[0].includes("Korvane GUI "), logs[0]);
  const signedIn = logs.findIndex((l) => l.includes("signed in as lin"));
  const asked = logs.findIndex((l) => l.includes("sign-in as lin"));
  assert.ok(asked >= 0 && asked < signedIn, JSON.stringify(logs));
  assert.ok(logs.every((l) => typeof l === "string" && !l.includes(logsToken) && !l.endsWith("\n")));
  await logsPage.close();
});
