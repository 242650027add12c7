// The file drop through the panel page, between two real korvane clients whose tunnels reach
// each other: tests/browser/mesh_pair.sh makes the mesh in network namespaces, and one Chromium
// runs inside each client's namespace, where that client's panel listens on 127.0.0.1. Send,
// accept, progress to 100 % and the bytes in the inbox; reject; cancel mid-transfer on either
// side over a slowed link. Needs root and /dev/net/tun, else skips with the reason.
// Needs: KORVANE, KORVANE_CONTROL (tools/korvane-control), PLAYWRIGHT, ARTIFACTS.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, readFileSync, readdirSync, existsSync, chmodSync } from "node:fs";
import { randomBytes } from "node:crypto";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import readline from "node:readline";

const require = createRequire(import.meta.url);
const { chromium } = require(process.env.PLAYWRIGHT);
const artifacts = process.env.ARTIFACTS;
mkdirSync(artifacts, { recursive: true });
const here = dirname(fileURLToPath(import.meta.url));
const work = mkdtempSync(join(tmpdir(), "korvane-filedrop-browser-"));

// The mesh: its first line says where everything is, or why there is none.
const harness = spawn("bash", [join(here, "mesh_pair.sh"), process.env.KORVANE_CONTROL, process.env.KORVANE],
  { stdio: ["pipe", "pipe", "inherit"] });
const ended = new Promise((resolve) => harness.once("exit", resolve));
const mesh = await new Promise((resolve, reject) => {
  readline.createInterface({ input: harness.stdout }).once("line", (line) => resolve(JSON.parse(line)));
  harness.once("exit", (code) => reject(new Error(`mesh_pair.sh ended (${code}) before it was ready`)));
});
// One clean-up, in order: the browsers first, since removing the mesh kills whatever still runs
// in its namespaces, Chromium included.
const contexts = [];
after(async () => {
  for (const c of contexts) await c.close().catch((e) => console.log(`closing a browser: ${e.message}`));
  harness.stdin.end();
  await ended;
  rmSync(work, { recursive: true, force: true });
});
if (mesh.error) throw new Error("the mesh did not come up: " + mesh.error);
const skip = mesh.skip ? `file drop browser tests skipped: ${mesh.skip}` : false;
if (skip) console.log(skip);

// One Chromium per client, started inside that client's namespace.
async function browserIn(name, ns) {
  const wrapper = join(work, `chromium-${name}`);
  writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${ns} /usr/bin/chromium "$@"\n`);
  chmodSync(wrapper, 0o755);
  const context = await chromium.launchPersistentContext(join(work, `profile-${name}`), {
    executablePath: wrapper,
    headless: true,
    viewport: { width: 1280, height: 860 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  contexts.push(context);
  const page = await context.newPage();
  page.on("dialog", (d) => { alerts.push(`${name}: ${d.message()}`); d.dismiss(); });
  await page.goto(mesh[name].panel + "#files");
  await page.waitForSelector("main[data-view=files]");
  return page;
}
let alpha, beta;
const alerts = [];
before(async () => {
  if (skip) return;
  alpha = await browserIn("alpha", mesh.alpha.ns);
  beta = await browserIn("beta", mesh.beta.ns);
});

const shots = [];
async function shot(page, name) {
  const file = join(artifacts, `filedrop-${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  shots.push(file);
}
// The transfer row of a file, as its cells' texts, once `want` holds for them.
async function row(page, fileName, want, timeout = 60000) {
  const end = Date.now() + timeout;
  let last = null;
  for (;;) {
    last = await page.evaluate((n) => {
      for (const tr of document.querySelectorAll("#transfers tbody tr")) {
        const cells = Array.from(tr.querySelectorAll("td"), (td) => td.textContent);
        if (cells[1] === n) return cells;
      }
      return null;
    }, fileName);
    if (last && want(last)) return last;
    if (Date.now() > end) assert.fail(`row of ${fileName}: gave up waiting, last seen ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
async function clickInRow(page, fileName, label) {
  await page.locator("#transfers tbody tr", { has: page.locator("td:nth-child(2)", { hasText: fileName }) })
    .getByRole("button", { name: label, exact: true }).click();
}
// Sends a file of `size` random bytes from alpha's page to beta; answers its name and bytes.
async function sendFromAlpha(fileName, size) {
  const bytes = randomBytes(size);
  const path = join(work, fileName);
  writeFileSync(path, bytes);
  await alpha.waitForSelector(`#f-peer option[value="${mesh.beta.ip}"]`, { state: "attached", timeout: 30000 });
  await alpha.selectOption("#f-peer", mesh.beta.ip);
  await alpha.setInputFiles("#f-file", path);
  // Everything the send line shows from the click on, to see the upload's progress go by.
  await alpha.evaluate(() => {
    window.sendLines = [];
    const note = () => { const l = document.querySelector("#send-line"); if (l) window.sendLines.push(l.textContent); };
    window.sendWatch = new MutationObserver(note);
    window.sendWatch.observe(document.querySelector("main"), { subtree: true, childList: true, characterData: true });
  });
  await alpha.click("#send");
  await alpha.waitForFunction(() => document.querySelector("#send-line").textContent === "已开始发送", null, { timeout: 60000 });
  const seen = await alpha.evaluate(() => { window.sendWatch.disconnect(); return window.sendLines; });
  // The line said nothing of an earlier send while this one uploaded, and showed how far it got.
  const during = seen.slice(0, seen.indexOf("已开始发送"));
  assert.ok(during.every((t) => t === "" || /^正在上传 \d+%（[\d.]+ (B|KB|MB) \/ [\d.]+ (B|KB|MB)）$/.test(t)), JSON.stringify(during));
  if (size >= 1024 * 1024) assert.ok(during.some((t) => t.startsWith("正在上传")), JSON.stringify(seen));
  return bytes;
}
const inboxB = () => (existsSync(mesh.beta.inbox) ? readdirSync(mesh.beta.inbox) : []);
const inboxA = () => (existsSync(mesh.alpha.inbox) ? readdirSync(mesh.alpha.inbox) : []);
async function until(what, cond, limit = 30000) {
  const end = Date.now() + limit;
  while (!cond()) {
    if (Date.now() > end) assert.fail(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
// The sender's and receiver's links slowed (or back to full speed), so a transfer lasts.
function slowLinks(on) {
  for (const side of ["alpha", "beta"]) {
    const { ns, link } = mesh[side];
    const args = on ? ["netns", "exec", ns, "tc", "qdisc", "replace", "dev", link, "root", "tbf", "rate", "2mbit", "burst", "16kb", "latency", "200ms"]
      : ["netns", "exec", ns, "tc", "qdisc", "del", "dev", link, "root"];
    execFileSync("ip", args, { stdio: "inherit" });
  }
}

test("a file sent from one page is accepted on the other and lands whole in the inbox", { skip }, async () => {
  const bytes = await sendFromAlpha("报告 2026.bin", 3 * 1024 * 1024 + 7);
  const waiting = await row(beta, "报告 2026.bin", (c) => c[0] === "接收" && c[3] === "等待确认");
  // The offer says how large it is, for the user to decide by.
  assert.equal(waiting[5], "3.0 MB");
  // Named with its account and address, and of the user's own account: no mark.
  assert.equal(waiting[2], `alpha · lin · ${mesh.alpha.ip}`);
  // The receiving page offers its one online peer without being asked.
  assert.equal(await beta.inputValue("#f-peer"), mesh.alpha.ip);
  assert.equal(waiting[4], "0%");
  await row(alpha, "报告 2026.bin", (c) => c[0] === "发送" && c[3] === "传输中");
  await shot(beta, "beta-waiting");
  await shot(alpha, "alpha-sending");
  await clickInRow(beta, "报告 2026.bin", "接收");
  const done = await row(beta, "报告 2026.bin", (c) => c[3] === "已完成");
  assert.equal(done[4], "100%");
  const sent = await row(alpha, "报告 2026.bin", (c) => c[3] === "已完成");
  assert.equal(sent[4], "100%");
  assert.equal(sent[2], `beta · lin · ${mesh.beta.ip}`);
  await shot(beta, "beta-done");
  await shot(alpha, "alpha-done");
  assert.ok(readFileSync(join(mesh.beta.inbox, "报告 2026.bin")).equals(bytes), "the received bytes are the sent ones");
  assert.deepEqual(inboxB(), ["报告 2026.bin"]);
  // The staged upload goes with the finished transfer.
  await until("alpha's staged copy to go", () => inboxA().length === 0);
});

test("a rejected file reaches nobody and leaves nothing behind", { skip }, async () => {
  await sendFromAlpha("unwanted.txt", 4096);
  await row(beta, "unwanted.txt", (c) => c[3] === "等待确认");
  await clickInRow(beta, "unwanted.txt", "拒绝");
  assert.deepEqual(await row(beta, "unwanted.txt", (c) => c[3].startsWith("已拒绝")).then((c) => c[3]), "已拒绝");
  assert.equal((await row(alpha, "unwanted.txt", (c) => c[3].startsWith("失败")))[3], "失败：对方拒绝接收");
  // A final item offers no actions.
  assert.equal(await beta.locator("#transfers tbody tr", { hasText: "unwanted.txt" }).getByRole("button").count(), 0);
  await shot(beta, "beta-rejected");
  await shot(alpha, "alpha-rejected");
  assert.ok(!inboxB().includes("unwanted.txt"));
  await until("alpha's staged copy to go", () => inboxA().length === 0);
});

test("cancelling mid-transfer on either side stops it and leaves no partial file", { skip }, async () => {
  slowLinks(true);
  try {
    for (const [name, canceller] of [["slow-sender-cancels.bin", "alpha"], ["slow-receiver-cancels.bin", "beta"]]) {
      await sendFromAlpha(name, 6 * 1024 * 1024);
      await row(beta, name, (c) => c[3] === "等待确认");
      await clickInRow(beta, name, "接收");
      // Moving, but far from done: the page shows a share between 1 and 99 %, and the speed
      // (the links carry 2 Mbit/s).
      await row(beta, name, (c) => c[3] === "传输中" && parseInt(c[4]) >= 1);
      const mid = await row(alpha, name, (c) => c[3] === "传输中" && parseInt(c[4]) >= 1 && c[4].includes("/s"));
      assert.ok(parseInt(mid[4]) < 100, mid[4]);
      const speed = /· ([\d.]+) (B|KB|MB)\/s$/.exec(mid[4]);
      assert.ok(speed && (speed[2] === "KB" || speed[2] === "MB"), mid[4]);
      assert.ok(inboxB().some((f) => f.endsWith(".partial")), "the partial file exists while the bytes flow");
      if (canceller === "alpha") await shot(alpha, "alpha-mid-transfer");
      await clickInRow(canceller === "alpha" ? alpha : beta, name, "取消");
      const other = canceller === "alpha" ? beta : alpha;
      const mine = canceller === "alpha" ? alpha : beta;
      assert.equal((await row(mine, name, (c) => c[3].startsWith("已取消")))[3], "已取消");
      const theirs = await row(other, name, (c) => c[3].startsWith("失败"));
      if (canceller === "alpha") assert.equal(theirs[3], "失败：连接中断，文件没有收完");
      await shot(mine, `${canceller}-cancelled`);
      await until("the partial file to go", () => !inboxB().some((f) => f.startsWith(name)));
      await until("alpha's staged copy to go", () => inboxA().length === 0);
    }
  } finally {
    slowLinks(false);
  }
  assert.deepEqual(alerts, []);
  console.log("screenshots:\n" + shots.join("\n"));
});
