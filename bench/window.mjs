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
//   mining SECONDS    the window on the dashboard, signed in, mining the devmaster's placeholder
//                     tasks (ollama-stub answers after 400 ms: about 70 tasks a minute): after a
//                     20 s warm-up, CPU of the client, its web and network processes over SECONDS,
//                     the tasks credited meanwhile, ms of CPU per task and % of a core; the same
//                     with the window unmapped (events and renders without painting); then over
//                     one long task (its progress reported once a second), mapped and unmapped.
//   soak MINUTES      the same mining window for MINUTES, one line a minute: each process's
//                     anonymous memory (RssAnon), RSS, CPU, threads and open files (the devmaster's
//                     too), tasks credited; at the end the memory slope in MiB/h per process, least
//                     squares after minute 10 (after the first third in runs under 30 minutes).
//                     Ctrl-C ends it early with the slopes so far.
// Prints min / median / max of each figure; nothing is asserted.
//
//   ZV_BIN_DIR=build/bin node bench/window.mjs first-paint 5
//   ZV_BIN_DIR=build/bin node bench/window.mjs idle 30
//   ZV_BIN_DIR=build/bin node bench/window.mjs bridge 200
//   ZV_BIN_DIR=build/bin node bench/window.mjs mining 120   # ZV_BENCH_GENERATE_MS=… sets the pace
//   ZV_BIN_DIR=build/bin node bench/window.mjs soak 120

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

async function withSystem(fn, startOptions = {}) {
  const sys = new System('bench-window');
  await sys.start(startOptions);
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

// The processes of the client's tree by role: the client itself and its helpers by name.
function roleOf(rootPid, pid) {
  if (pid === rootPid) return 'client';
  const n = comm(pid);
  if (n.startsWith('WebKitWebProces')) return 'web';
  if (n.startsWith('WebKitNetworkPr')) return 'network';
  return n || String(pid);
}

// Ticks by role over the tree (processes that come and go count for their role).
function ticksByRole(rootPid) {
  const out = {};
  for (const [pid, t] of cpuTicks(rootPid)) {
    const r = roleOf(rootPid, pid);
    out[r] = (out[r] ?? 0) + t;
  }
  return out;
}

const kRoles = ['client', 'web', 'network'];
// Generation time of ollama-stub for the paced run: with the worker's 0.4 s pause after each
// accepted result this gives about 70 tasks a minute. ZV_BENCH_GENERATE_MS overrides it.
const kGenerateMs = Number(process.env.ZV_BENCH_GENERATE_MS ?? 400);
const kMiningWarmupMs = 20_000;

// The window on the dashboard, signed in (the session saved by a client without display, as a
// returning user starts it), mining through the bridge until a second task is credited.
async function miningWindow(sys, xvfb, name) {
  const email = `bench.${Date.now()}@example.com`;
  const password = 'a long enough password';
  await sys.registerAccount(email, password);
  const signIn = await sys.startHelm(`${name}-sign-in`);
  await sys.call(signIn, 'Login', email, password);
  await signIn.stop();
  // UTC: outside the EU, so no consent dialog covers the dashboard.
  const helm = await sys.startHelm(name, { display: xvfb.display, env: { TZ: 'UTC', ...gpuOverride } });
  helm.windowId = await findWindow(xvfb.display, kTitle, 180_000);
  const file = path.join(sys.root, `${name}.png`);
  await waitFor('the first painted frame', async () => {
    await screenshot(xvfb.display, file);
    return (await colours(xvfb.display, file)) > kPaintedColours;
  }, { timeoutMs: 180_000, everyMs: 200 });
  await sys.call(helm, 'PrepareLocalInferenceForLaunch');
  await sys.call(helm, 'StartMining');
  return helm;
}

const credited = async (sys, helm) => (await sys.call(helm, 'GetMiningStatus')).tasksCompleted ?? 0;

async function devAccepted(sys) {
  const st = await sys.devState();
  return st.counters?.submissions_accepted ?? null;
}

// CPU of the tree by role over seconds, and the tasks credited meanwhile (client and devmaster).
async function cpuWhileMining(sys, helm, seconds) {
  const tasks0 = await credited(sys, helm);
  const dev0 = await devAccepted(sys);
  const a = ticksByRole(helm.pid);
  const t0 = performance.now();
  await sleep(seconds * 1000);
  const b = ticksByRole(helm.pid);
  const wall = (performance.now() - t0) / 1000;
  const tasks = (await credited(sys, helm)) - tasks0;
  const dev1 = await devAccepted(sys);
  const ms = {};
  for (const r of new Set([...Object.keys(a), ...Object.keys(b)])) ms[r] = (((b[r] ?? 0) - (a[r] ?? 0)) * 1000) / kClkTck;
  return { wall, tasks, devTasks: dev0 === null || dev1 === null ? null : dev1 - dev0, ms };
}

function reportCpu(label, r, { perTask }) {
  const total = Object.values(r.ms).reduce((s, v) => s + v, 0);
  const pct = (v) => ((v / 1000 / r.wall) * 100).toFixed(2);
  const roles = [...kRoles, ...Object.keys(r.ms).filter((k) => !kRoles.includes(k))];
  console.log(`\n${label}: ${r.wall.toFixed(1)} s, ${r.tasks} tasks credited by the client` +
    `${r.devTasks === null ? '' : `, ${r.devTasks} accepted by the devmaster`} (${((r.tasks / r.wall) * 60).toFixed(1)} a minute)`);
  console.log(`  ${'process'.padEnd(10)} ${'CPU ms'.padStart(9)} ${'% core'.padStart(7)}${perTask ? ` ${'ms/task'.padStart(8)}` : ''}`);
  for (const role of [...roles, 'tree']) {
    const v = role === 'tree' ? total : (r.ms[role] ?? 0);
    const each = perTask && r.tasks > 0 ? ` ${(v / r.tasks).toFixed(1).padStart(8)}` : perTask ? `${'—'.padStart(9)}` : '';
    console.log(`  ${role.padEnd(10)} ${Math.round(v).toString().padStart(9)} ${pct(v).padStart(7)}${each}`);
  }
}

// CPU per credited task at the paced rate, then during one long task (its progress once a second).
async function mining(seconds) {
  await withSystem(async (sys, xvfb) => {
    const helm = await miningWindow(sys, xvfb, 'mining');
    await waitFor('two tasks credited', async () => (await credited(sys, helm)) >= 2, { timeoutMs: 180_000, everyMs: 500 });
    await sleep(kMiningWarmupMs);
    reportCpu(`mining placeholder tasks (generation ${kGenerateMs} ms)`, await cpuWhileMining(sys, helm, seconds), { perTask: true });
    // The same with the window unmapped: the page still gets every event and renders it, but
    // nothing is painted. The difference is the cost of painting.
    await x(xvfb.display, 'xdotool', ['windowunmap', '--sync', helm.windowId]);
    await sleep(3000);
    reportCpu('the same, window unmapped', await cpuWhileMining(sys, helm, seconds), { perTask: true });
    await sys.call(helm, 'StopMining');
    await helm.stop();
  }, { ollamaEnv: { OLLAMA_STUB_DELAY_GENERATE_MS: String(kGenerateMs) } });

  // One generation that outlasts the measurement: the worker reports its progress once a second.
  const longMs = (2 * seconds + 120) * 1000;
  await withSystem(async (sys, xvfb) => {
    const helm = await miningWindow(sys, xvfb, 'long-task');
    const task = await waitFor('a task in generation', async () => {
      const st = await sys.call(helm, 'GetMiningStatus');
      return st.currentTaskId ? st.currentTaskId : null;
    }, { timeoutMs: 180_000, everyMs: 500 });
    await sleep(kSettleMs);
    const r = await cpuWhileMining(sys, helm, seconds);
    const still = (await sys.call(helm, 'GetMiningStatus')).currentTaskId;
    reportCpu(`one long task (${task}${still === task ? ', still running' : `, then ${still || 'none'}`})`, r, { perTask: false });
    await x(xvfb.display, 'xdotool', ['windowunmap', '--sync', helm.windowId]);
    await sleep(3000);
    reportCpu('the same, window unmapped', await cpuWhileMining(sys, helm, seconds), { perTask: false });
    await sys.call(helm, 'StopMining');
    await helm.stop();
  }, { ollamaEnv: { OLLAMA_STUB_DELAY_GENERATE_MS: String(longMs) } });
}

const kMiB = 1024;
function statusOf(pid) {
  try {
    const st = fs.readFileSync(`/proc/${pid}/status`, 'latin1');
    const kib = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB$`, 'm').exec(st)?.[1] ?? NaN);
    let fds = NaN;
    try {
      fds = fs.readdirSync(`/proc/${pid}/fd`).length;
    } catch {
      // Not ours to read.
    }
    return { anonKiB: kib('RssAnon'), rssKiB: kib('VmRSS'), threads: Number(/^Threads:\s+(\d+)$/m.exec(st)?.[1] ?? NaN), fds };
  } catch {
    return null;
  }
}

function ticksOf(pid) {
  try {
    const f = fs.readFileSync(`/proc/${pid}/stat`, 'latin1').split(') ')[1].split(' ');
    return Number(f[11]) + Number(f[12]);
  } catch {
    return NaN;
  }
}

// Least-squares slope of ys over xs; NaN with fewer than two points.
function slope(xs, ys) {
  const n = xs.length;
  if (n < 2) return NaN;
  const mx = xs.reduce((s, v) => s + v, 0) / n;
  const my = ys.reduce((s, v) => s + v, 0) / n;
  let num = 0;
  let den = 0;
  for (let i = 0; i < n; i++) {
    num += (xs[i] - mx) * (ys[i] - my);
    den += (xs[i] - mx) ** 2;
  }
  return den === 0 ? NaN : num / den;
}

// Every minute, per process: anonymous memory, RSS, CPU of that minute, threads, open files;
// and the tasks credited. One line a minute (a cut run keeps what it printed; Ctrl-C ends it
// early with the slopes so far), then the memory slopes after the warm-up.
async function soak(minutes) {
  let cut = false;
  let wake = () => {};
  const onSigint = () => {
    // A second Ctrl-C does not wait for the end of the step under way.
    if (cut) process.exit(130);
    cut = true;
    wake();
  };
  process.on('SIGINT', onSigint);
  const nap = (ms) => new Promise((resolve) => {
    const id = setTimeout(resolve, ms);
    wake = () => {
      clearTimeout(id);
      resolve();
    };
  });
  await withSystem(async (sys, xvfb) => {
    const helm = await miningWindow(sys, xvfb, 'soak');
    await waitFor('two tasks credited', async () => (await credited(sys, helm)) >= 2, { timeoutMs: 180_000, everyMs: 500 });
    const pids = () => {
      const by = { client: helm.pid };
      for (const pid of treeOf(helm.pid)) {
        const r = roleOf(helm.pid, pid);
        if (r !== 'client' && kRoles.includes(r)) by[r] ??= pid;
      }
      by.devmaster = sys.devmaster.pid;
      return by;
    };
    const roles = [...kRoles, 'devmaster'];
    const samples = [];
    // One cell per process: anon MiB, RSS MiB, CPU %, threads, fds (25 characters).
    const kCell = 25;
    console.log(`generation ${kGenerateMs} ms; MiB, CPU % of a core over the minute before`);
    console.log(`${''.padStart(16)} | ${roles.map((r) => r.padEnd(kCell)).join(' | ')}`);
    console.log(`${'min'.padStart(4)} ${'tasks'.padStart(6)} ${'+'.padStart(4)} | ${roles.map(() => ' anon   rss  cpu% thr fds').join(' | ')}`);
    let prev = null;
    const t0 = performance.now();
    for (let i = 0; i <= minutes && !cut; i++) {
      if (i > 0) await nap(t0 + i * 60_000 - performance.now());
      if (cut) break;
      const at = (performance.now() - t0) / 60_000;
      const tasks = await credited(sys, helm).catch(() => NaN);
      const row = { minute: i, at, tasks, by: {} };
      for (const [role, pid] of Object.entries(pids())) row.by[role] = { pid, ticks: ticksOf(pid), ...(statusOf(pid) ?? {}) };
      const cells = roles.map((role) => {
        const c = row.by[role];
        if (!c) return '—'.padStart(kCell);
        const p = prev?.by[role];
        const dt = prev ? (at - prev.at) * 60 : NaN;
        const cpu = p && p.pid === c.pid ? (((c.ticks - p.ticks) / kClkTck / dt) * 100).toFixed(1) : '—';
        return `${(c.anonKiB / kMiB).toFixed(1).padStart(5)} ${(c.rssKiB / kMiB).toFixed(0).padStart(5)} ${cpu.padStart(5)} ${String(c.threads).padStart(3)} ${String(c.fds).padStart(3)}` +
          (p && p.pid !== c.pid ? ' (new pid)' : '');
      });
      console.log(`${at.toFixed(1).padStart(4)} ${String(tasks).padStart(6)} ${(prev ? String(tasks - prev.tasks) : '').padStart(4)} | ${cells.join(' | ')}`);
      samples.push(row);
      prev = row;
    }
    // After minute 10 for long runs, after the first third for short ones.
    const last = samples.at(-1)?.minute ?? 0;
    const from = last >= 30 ? 10 : Math.floor(last / 3);
    const kept = samples.filter((s) => s.minute >= from);
    console.log(`\nmemory slope over ${kept.length} samples from minute ${from} to ${last} (least squares), MiB/h:`);
    for (const role of roles) {
      const pts = kept.filter((s) => s.by[role] && s.by[role].pid === kept[0].by[role]?.pid);
      const xs = pts.map((s) => s.at / 60);
      const fmt = (v) => (Number.isFinite(v) ? (v >= 0 ? '+' : '') + v.toFixed(2) : '—');
      console.log(`  ${role.padEnd(10)} anon ${fmt(slope(xs, pts.map((s) => s.by[role].anonKiB / kMiB)))}  rss ${fmt(slope(xs, pts.map((s) => s.by[role].rssKiB / kMiB)))}`);
    }
    if (samples.length > 1) {
      const a = samples[0];
      const b = samples.at(-1);
      console.log(`  tasks credited ${b.tasks - a.tasks} in ${(b.at - a.at).toFixed(1)} min`);
    }
    await sys.call(helm, 'StopMining').catch(() => undefined);
    await helm.stop();
  }, { ollamaEnv: { OLLAMA_STUB_DELAY_GENERATE_MS: String(kGenerateMs) } });
  process.off('SIGINT', onSigint);
}

const [what, arg] = process.argv.slice(2);
if (what === 'first-paint') await firstPaint(Number(arg ?? 3));
else if (what === 'idle') await idle(Number(arg ?? 30));
else if (what === 'bridge') await bridge(Number(arg ?? 200));
else if (what === 'mining') await mining(Number(arg ?? 120));
else if (what === 'soak') await soak(Number(arg ?? 120));
else {
  console.error('usage: node bench/window.mjs first-paint RUNS | idle SECONDS | bridge CALLS | mining SECONDS | soak MINUTES');
  process.exit(2);
}
