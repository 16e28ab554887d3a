// zelvorant-helm's window under a private Xvfb against the real peers (devmaster, the engine with
// ollama-stub), with the e2e helpers:
//   first-paint RUNS  each step of the first paint, RUNS starts signed out then RUNS with a saved
//                     session: process start, window shown, web process launched, page committed
//                     and loaded, script running, first React render, Session answered, first
//                     frame the page saw painted (two animation frames after the first render),
//                     first frame that is not one flat colour (colour count of a screenshot) and
//                     first painted frame (the window test's method; a screenshot takes about a
//                     second on a busy machine, so these two trail the page's own steps). The page's steps come from the
//                     shell's trace (ZELVORANT_UI_TRACE=1), stamped on arrival.
//   idle SECONDS      CPU (utime + stime of the client and its WebKit processes) over SECONDS on
//                     the signed-out screen focused and unfocused, the dashboard, and the
//                     dashboard with its window unmapped; PSS / RSS of the tree.
//   bridge CALLS      the browser bridge: CALLS Session calls on one kept-alive connection and
//                     on a fresh connection each.
// Prints min / median / max of each figure; nothing is asserted.
//
//   ZV_BIN_DIR=build/bin node bench/window.mjs first-paint 5
//   ZV_BIN_DIR=build/bin node bench/window.mjs idle 30
//   ZV_BIN_DIR=build/bin node bench/window.mjs bridge 200

import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
process.env.ZV_BIN_DIR ??= path.resolve(here, '..', 'build', 'bin');
const { System, memoryOfTree, sleep, waitFor } = await import('../tests/e2e/lib/system.mjs');
const { colours, findWindow, screenshot, startXvfb, x } = await import('../tests/e2e/lib/x11.mjs');

const kTitle = 'HELM · ZELVORANT';
const kPaintedColours = 16;   // the window test's threshold
const kSettleMs = 5000;
const kClkTck = 100;
const kTraceLine = /^ui trace: (\S+) (\d+)$/gm;
// ZV_BENCH_WEBVIEW_GPU=always|on-demand|never compares the compositing policies.
const gpuOverride = process.env.ZV_BENCH_WEBVIEW_GPU ? { ZELVORANT_WEBVIEW_GPU: process.env.ZV_BENCH_WEBVIEW_GPU } : {};

const stats = (xs) => {
  const s = [...xs].filter((v) => Number.isFinite(v)).sort((a, b) => a - b);
  if (!s.length) return '—';
  const med = s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  const f = (v) => (Math.abs(v) >= 100 ? Math.round(v) : Number(v.toFixed(2)));
  return `${f(s[0])} / ${f(med)} / ${f(s[s.length - 1])}`;
};

function treeOf(rootPid) {
  const parent = new Map();
  for (const e of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const st = fs.readFileSync(`/proc/${e}/stat`, 'latin1');
      parent.set(Number(e), Number(st.slice(st.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // Gone meanwhile.
    }
  }
  const tree = [rootPid];
  for (let i = 0; i < tree.length; i++) for (const [p, pp] of parent) if (pp === tree[i]) tree.push(p);
  return tree;
}

function comm(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, 'latin1').trim();
  } catch {
    return '';
  }
}

// CPU ticks of every process of the tree, by pid.
function cpuTicks(rootPid) {
  const out = new Map();
  for (const pid of treeOf(rootPid)) {
    try {
      const f = fs.readFileSync(`/proc/${pid}/stat`, 'latin1').slice(0).split(') ')[1].split(' ');
      out.set(pid, Number(f[11]) + Number(f[12]));
    } catch {
      // Gone meanwhile.
    }
  }
  return out;
}

async function withSystem(fn) {
  const sys = new System('bench-window');
  await sys.start();
  const xvfb = await startXvfb();
  try {
    await fn(sys, xvfb);
  } finally {
    await xvfb.stop();
    await sys.stop();
  }
}

const kSteps = ['shell', 'display', 'mapped', 'windowShown', 'webProcess', 'committed', 'scriptStart', 'firstRender', 'session', 'loaded', 'painted',
  'notFlat', 'firstPaint'];

async function firstPaintRun(sys, xvfb, name) {
  const helm = await sys.startHelm(name, { display: xvfb.display, env: { ZELVORANT_UI_TRACE: '1' } });
  const t0 = helm.startedAt;
  const epoch0 = performance.timeOrigin + t0;
  const row = {};
  const since = () => Math.round(performance.now() - t0);
  // The web process is watched in the background; /proc is cheap to read.
  let watching = true;
  const web = (async () => {
    while (watching && row.webProcess === undefined) {
      if (treeOf(helm.pid).some((p) => comm(p).startsWith('WebKitWebProces'))) row.webProcess = since();
      await sleep(10);
    }
  })();
  await findWindow(xvfb.display, kTitle, 180_000);
  row.windowShown = since();
  const file = path.join(sys.root, `${name}.png`);
  await waitFor('the first painted frame', async () => {
    await screenshot(xvfb.display, file);
    const n = await colours(xvfb.display, file);
    if (n > 2 && row.notFlat === undefined) row.notFlat = since();
    if (n <= kPaintedColours) return null;
    row.firstPaint = since();
    return true;
  }, { timeoutMs: 180_000, everyMs: 0 });
  watching = false;
  await web;
  for (const m of helm.out.matchAll(kTraceLine)) row[m[1]] ??= Math.round(Number(m[2]) - epoch0);
  await helm.stop();
  return row;
}

async function firstPaint(runs) {
  await withSystem(async (sys, xvfb) => {
    const email = `bench.${Date.now()}@example.com`;
    const password = 'a long enough password';
    await sys.registerAccount(email, password);
    // One start to warm the page cache of the programs and WebKit, not counted.
    await firstPaintRun(sys, xvfb, 'warm-up');
    for (const [label, signIn] of [['signed out', false], ['saved session', true]]) {
      if (signIn) {
        const helm = await sys.startHelm('sign-in');
        await sys.call(helm, 'Login', email, password);
        await helm.stop();
      }
      const rows = [];
      for (let i = 0; i < runs; i++) rows.push(await firstPaintRun(sys, xvfb, `${label.replace(' ', '-')}-${i}`));
      console.log(`\n${label}: ms from process start, min / median / max of ${runs}`);
      for (const step of kSteps) console.log(`  ${step.padEnd(12)} ${stats(rows.map((r) => r[step]))}`);
    }
  });
}

async function cpuPercent(pid, seconds) {
  const a = cpuTicks(pid);
  await sleep(seconds * 1000);
  const b = cpuTicks(pid);
  const by = {};
  let total = 0;
  for (const [p, t] of b) {
    const d = t - (a.get(p) ?? 0);
    total += d;
    const n = comm(p) || String(p);
    by[n] = (by[n] ?? 0) + d;
  }
  const pct = (ticks) => Number(((ticks / kClkTck / seconds) * 100).toFixed(1));
  return { total: pct(total), by: Object.fromEntries(Object.entries(by).map(([k, v]) => [k, pct(v)])) };
}

async function idle(seconds) {
  await withSystem(async (sys, xvfb) => {
    const email = `bench.${Date.now()}@example.com`;
    const password = 'a long enough password';
    await sys.registerAccount(email, password);
    const report = (label, r) => console.log(`${label.padEnd(28)} ${r.total} % of a core  ${JSON.stringify(r.by)}`);
    const mem = (label, pid) => {
      const m = memoryOfTree(pid);
      console.log(`${label.padEnd(28)} PSS ${Math.round(m.pssKiB / 1024)} MiB, RSS ${Math.round(m.rssKiB / 1024)} MiB`);
    };
    const open = async (name) => {
      const helm = await sys.startHelm(name, { display: xvfb.display, env: { TZ: 'UTC', ...gpuOverride } });
      const id = await findWindow(xvfb.display, kTitle, 180_000);
      const file = path.join(sys.root, `${name}.png`);
      await waitFor('the first painted frame', async () => {
        await screenshot(xvfb.display, file);
        return (await colours(xvfb.display, file)) > kPaintedColours;
      }, { timeoutMs: 180_000, everyMs: 200 });
      await sleep(kSettleMs);
      return { helm, id };
    };
    let { helm } = await open('signed-out');
    // Without a window manager the focus follows the pointer (at the screen's centre, over the
    // window): the window is focused until the pointer leaves it.
    report('signed-out screen, focused', await cpuPercent(helm.pid, seconds));
    mem('signed-out screen', helm.pid);
    await x(xvfb.display, 'xdotool', ['mousemove', '--sync', '1270', '1010']);
    await sleep(1000);
    report('signed-out, unfocused', await cpuPercent(helm.pid, seconds));
    await x(xvfb.display, 'xdotool', ['mousemove', '--sync', '640', '512']);
    await sys.call(helm, 'Login', email, password);
    await helm.stop();
    const opened = await open('dashboard');
    helm = opened.helm;
    report('dashboard', await cpuPercent(helm.pid, seconds));
    mem('dashboard', helm.pid);
    await x(xvfb.display, 'xdotool', ['windowunmap', '--sync', opened.id]);
    await sleep(1000);
    report('dashboard, window unmapped', await cpuPercent(helm.pid, seconds));
    await helm.stop();
  });
}

function call(agent, port, token) {
  return new Promise((resolve, reject) => {
    const t = performance.now();
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: '/__zv/call/Session', agent,
      headers: { 'Content-Type': 'application/json', 'X-ZV-Token': token } }, (res) => {
      res.resume();
      res.on('end', () => resolve(performance.now() - t));
    });
    req.on('error', reject);
    req.end('[]');
  });
}

async function bridge(calls) {
  await withSystem(async (sys) => {
    const helm = await sys.startHelm('bridge');
    const port = Number(new URL(helm.bridgeBase).port);
    for (const [label, agent] of [
      ['kept-alive connection', new http.Agent({ keepAlive: true, maxSockets: 1 })],
      ['fresh connection each', new http.Agent({ keepAlive: false })],
    ]) {
      for (let i = 0; i < 5; i++) await call(agent, port, helm.token);
      const ms = [];
      for (let i = 0; i < calls; i++) ms.push(await call(agent, port, helm.token));
      ms.sort((a, b) => a - b);
      console.log(`${label.padEnd(24)} Session: ms min / median / p99 / max of ${calls}: ` +
        `${ms[0].toFixed(2)} / ${ms[Math.floor(calls / 2)].toFixed(2)} / ${ms[Math.floor(calls * 0.99)].toFixed(2)} / ${ms[calls - 1].toFixed(2)}`);
      agent.destroy();
    }
    await helm.stop();
  });
}

const [what, arg] = process.argv.slice(2);
if (what === 'first-paint') await firstPaint(Number(arg ?? 3));
else if (what === 'idle') await idle(Number(arg ?? 30));
else if (what === 'bridge') await bridge(Number(arg ?? 200));
else {
  console.error('usage: node bench/window.mjs first-paint RUNS | idle SECONDS | bridge CALLS');
  process.exit(2);
}
