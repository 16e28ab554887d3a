// The real system for the browser and window tests: zelvorant-devmaster, the engine keeping
// ollama-stub answering, and zelvorant-helm laid out as an installed bundle, each in a fresh
// temporary home. Every process is started in its own process group so that the group (the
// program and whatever it started) can be stopped by id at the end.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { it } from 'node:test';
import { fileURLToPath } from 'node:url';

export const kE2EDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const kArtifactsDir = path.join(kE2EDir, 'artifacts');
export const kSourceDir = path.resolve(kE2EDir, '..', '..');

// Hang guards only: generous, never a statement about speed.
export const kStartTimeoutMs = 60_000;
export const kStepTimeoutMs = 120_000;

// The model the client prepares; ollama-stub downloads any name in a few paced steps.
export const kModel = 'zv-e2e-model:1b';
const kPullSteps = 6;
const kPullStepDelayMs = 350;

// Variables of the caller that would point the programs at something else than this system.
const kDroppedEnv = [
  'DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_RUNTIME_DIR', 'XDG_DATA_HOME',
  'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME', 'OLLAMA_HOST', 'OLLAMA_MODELS',
];

export function binDir() {
  const dir = process.env.ZV_BIN_DIR;
  if (!dir) throw new Error('ZV_BIN_DIR must name the folder of the built programs');
  for (const name of ['zelvorant-helm', 'zelvorant-engine', 'zelvorant-devmaster', 'ollama-stub']) {
    if (!fs.existsSync(path.join(dir, name))) throw new Error(`${name} is not built in ${dir}`);
  }
  return dir;
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls fn until it returns a truthy value; fails with what after timeoutMs.
export async function waitFor(what, fn, { timeoutMs = kStepTimeoutMs, everyMs = 100 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    }
    await sleep(everyMs);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function isAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

function groupAlive(pgid) {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch {
    return false;
  }
}

// One started program: its output goes to a log file and is kept for line waits.
export class Proc {
  constructor(name, file, args, { env, cwd, logDir, stdio }) {
    this.name = name;
    this.out = '';
    this.logPath = path.join(logDir, `${name}.log`);
    this.log = fs.createWriteStream(this.logPath, { flags: 'a' });
    this.log.on('error', () => {});
    this.child = spawn(file, args, { env, cwd, detached: true, stdio: stdio ?? ['ignore', 'pipe', 'pipe'] });
    this.pid = this.child.pid;
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => resolve({ code, signal }));
    });
    this.exitInfo = null;
    void this.exited.then((info) => {
      this.exitInfo = info;
      this.note(`${name} exited: ${JSON.stringify(info)}`);
    });
    for (const stream of [this.child.stdout, this.child.stderr]) {
      stream?.on('data', (chunk) => {
        const text = chunk.toString();
        this.out += text;
        if (!this.log.writableEnded) this.log.write(text);
      });
    }
  }

  note(text) {
    if (!this.log.writableEnded) this.log.write(`\n[e2e] ${text}\n`);
  }

  async waitForLine(re, timeoutMs = kStartTimeoutMs) {
    return waitFor(`${this.name} to print ${re}`, () => {
      if (this.exitInfo) throw new Error(`${this.name} exited ${JSON.stringify(this.exitInfo)}:\n${this.out.slice(-2000)}`);
      return this.out.match(re);
    }, { timeoutMs, everyMs: 50 });
  }

  // SIGTERM to the program's process group, then SIGKILL after graceMs; resolves once the whole
  // group is gone.
  // Answers whether the group had to be killed.
  async stop(signal = 'SIGTERM', graceMs = 15_000) {
    const pgid = this.pid;
    let forced = false;
    if (groupAlive(pgid)) {
      try {
        process.kill(-pgid, signal);
      } catch {
        // Already gone.
      }
    }
    const deadline = Date.now() + graceMs;
    while (groupAlive(pgid) && Date.now() < deadline) await sleep(100);
    if (groupAlive(pgid)) {
      forced = true;
      this.note(`${this.name} still running after ${signal}; killing its group`);
      try {
        process.kill(-pgid, 'SIGKILL');
      } catch {
        // Gone meanwhile.
      }
      while (groupAlive(pgid)) await sleep(50);
    }
    if (isAlive(this.pid)) await this.exited;
    if (!this.log.writableEnded) await new Promise((resolve) => this.log.end(resolve));
    return { forced };
  }
}

// JSON over HTTP with a hang guard.
export async function httpJSON(method, url, body, headers = {}) {
  const res = await fetch(url, {
    method,
    headers: { 'Content-Type': 'application/json', ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(30_000),
  });
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { status: res.status, text, json };
}

// The whole system in a temporary folder. start() brings up devmaster and the engine; the
// client is started (and restarted) by the tests with startHelm().
// The address an opener page (written for the system's opener) sends the browser on to.
export function openerPageTarget(file) {
  const html = fs.readFileSync(file, 'utf8');
  const m = /content="0;url=([^"]+)"/.exec(html);
  if (!m) throw new Error(`no address in the opener page ${file}: ${html}`);
  return m[1].replace(/&quot;/g, '"').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&');
}

export class System {
  constructor(label) {
    this.label = label;
    this.bin = binDir();
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), `zv-e2e-${label}-`));
    this.home = path.join(this.root, 'home');
    this.logDir = path.join(this.root, 'logs');
    this.bundle = path.join(this.root, 'bundle');
    this.openedFile = path.join(this.root, 'opened-urls.txt');
    this.procs = [];
    for (const dir of [this.home, this.logDir, path.join(this.bundle, 'engine')]) fs.mkdirSync(dir, { recursive: true });
    this.layOutBundle();
    this.installBrowserStandIn();
  }

  // The client finds the engine and the Ollama program in engine/ beside itself, as installed.
  layOutBundle() {
    const copy = (from, to) => {
      fs.copyFileSync(path.join(this.bin, from), to);
      fs.chmodSync(to, 0o755);
    };
    copy('zelvorant-helm', path.join(this.bundle, 'zelvorant-helm'));
    copy('zelvorant-engine', path.join(this.bundle, 'engine', 'zelvorant-engine'));
    copy('ollama-stub', path.join(this.bundle, 'engine', 'ollama'));
  }

  // The desktop's default browser for http(s), as GIO resolves it, is a script that records the
  // address: the client's "open in browser" is observed without starting a real browser.
  installBrowserStandIn() {
    const config = path.join(this.home, '.config');
    const apps = path.join(this.home, '.local', 'share', 'applications');
    fs.mkdirSync(config, { recursive: true });
    fs.mkdirSync(apps, { recursive: true });
    const script = path.join(this.root, 'record-url.sh');
    fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${this.openedFile}'\n`, { mode: 0o755 });
    fs.writeFileSync(path.join(apps, 'zv-e2e-browser.desktop'),
      '[Desktop Entry]\nType=Application\nName=e2e browser stand-in\n' +
      `Exec=${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n`);
    fs.writeFileSync(path.join(config, 'mimeapps.list'),
      '[Default Applications]\nx-scheme-handler/http=zv-e2e-browser.desktop\n' +
      'x-scheme-handler/https=zv-e2e-browser.desktop\n');
  }

  openedURLs() {
    return fs.existsSync(this.openedFile) ? fs.readFileSync(this.openedFile, 'utf8').split('\n').filter(Boolean) : [];
  }

  baseEnv(extra = {}) {
    const env = { ...process.env };
    for (const key of kDroppedEnv) delete env[key];
    for (const key of Object.keys(env)) {
      if (key.startsWith('ZELVORANT_') || key.startsWith('OLLAMA_STUB_')) delete env[key];
    }
    return {
      ...env,
      HOME: this.home,
      XDG_CONFIG_HOME: path.join(this.home, '.config'),
      XDG_DATA_HOME: path.join(this.home, '.local', 'share'),
      XDG_CACHE_HOME: path.join(this.home, '.cache'),
      NO_AT_BRIDGE: '1',
      ...extra,
    };
  }

  spawn(name, file, args, env, opts = {}) {
    const proc = new Proc(name, file, args, { env, cwd: this.root, logDir: this.logDir, ...opts });
    this.procs.push(proc);
    return proc;
  }

  // devmasterArgs: more switches for the devmaster; ollamaEnv: more environment for the engine,
  // which hands it to ollama-stub (e.g. OLLAMA_STUB_DELAY_GENERATE_MS for a benchmark's pace).
  async start({ devmasterArgs = [], ollamaEnv = {} } = {}) {
    this.devmaster = this.spawn('devmaster', path.join(this.bin, 'zelvorant-devmaster'),
      ['--http', '127.0.0.1:0', '--grpc', '127.0.0.1:0', '--tasks', '3', '--endless', '--wait-hint-ms', '200', ...devmasterArgs],
      this.baseEnv());
    const ready = await this.devmaster.waitForLine(/devmaster ready grpc=(\S+) http=(\S+) portal=(\S+)/);
    this.grpcAddr = ready[1];
    this.httpBase = `http://${ready[2]}`;
    this.portalURL = ready[3];

    this.ollamaPort = await freePort();
    this.ollamaBase = `http://127.0.0.1:${this.ollamaPort}`;
    this.engine = this.spawn('engine', path.join(this.bundle, 'engine', 'zelvorant-engine'), ['run'],
      this.baseEnv({
        ZELVORANT_ENGINE_DATA: path.join(this.root, 'engine'),
        OLLAMA_MODELS: path.join(this.root, 'engine', 'models'),
        ZELVORANT_OLLAMA_BIN: path.join(this.bundle, 'engine', 'ollama'),
        ZELVORANT_OLLAMA_HOST: this.ollamaBase,
        OLLAMA_HOST: `127.0.0.1:${this.ollamaPort}`,
        OLLAMA_STUB_PULL_STEPS: String(kPullSteps),
        OLLAMA_STUB_DELAY_PULL_MS: String(kPullStepDelayMs),
        ...ollamaEnv,
      }));
    await waitFor('the engine\'s Ollama server to answer', async () => {
      if (this.engine.exitInfo) throw new Error(`engine exited:\n${this.engine.out}`);
      const res = await fetch(`${this.ollamaBase}/api/version`, { signal: AbortSignal.timeout(2000) });
      return res.ok;
    }, { timeoutMs: kStartTimeoutMs, everyMs: 200 });
  }

  helmEnv(extra = {}) {
    return this.baseEnv({
      ZELVORANT_MASTER_NODE_API_URL: this.httpBase,
      ZELVORANT_MASTER_NODE_GRPC_URL: this.grpcAddr,
      ZELVORANT_MLM_COMPLETE_REGISTRATION_URL: this.portalURL,
      ZELVORANT_OLLAMA_HOST: this.ollamaBase,
      ZELVORANT_OLLAMA_MODEL: kModel,
      ZELVORANT_ENGINE_DATA: path.join(this.root, 'engine'),
      OLLAMA_MODELS: path.join(this.root, 'engine', 'models'),
      ...extra,
    });
  }

  // Starts the client with the browser bridge on a free port; resolves once the bridge answers.
  // Without display, the client also says that it serves the interface only.
  // bundle: another installed folder (e.g. one without the engine beside the client).
  async startHelm(name, { display, env = {}, bundle = this.bundle } = {}) {
    const extra = { ZELVORANT_UI_ADDR: '127.0.0.1:0', ...env };
    if (display) extra.DISPLAY = display;
    const proc = this.spawn(name, path.join(bundle, 'zelvorant-helm'), [], this.helmEnv(extra));
    proc.startedAt = performance.now();
    // The token is never in a log line: the client names the page file that holds the address.
    const m = await proc.waitForLine(/Browser bridge: http:\/\/127\.0\.0\.1:(\d+)\/ \(it opens with the token through (\S+)\)/);
    proc.bridgePage = m[2];
    proc.bridgeURL = openerPageTarget(m[2]);
    proc.bridgeBase = `http://127.0.0.1:${m[1]}`;
    proc.token = new URL(proc.bridgeURL).searchParams.get('token');
    if (!display) await proc.waitForLine(/No display: serving the interface only/);
    return proc;
  }

  // A bound method through the browser bridge, as the page calls it.
  async call(helm, method, ...args) {
    const res = await httpJSON('POST', `${helm.bridgeBase}/__zv/call/${method}`, args, { 'X-ZV-Token': helm.token });
    if (res.status !== 200) throw new Error(`${method}: HTTP ${res.status} ${res.text}`);
    if (!res.json?.ok) throw new Error(`${method}: ${res.json?.e ?? res.text}`);
    return res.json.v;
  }

  async devState() {
    const res = await httpJSON('GET', `${this.httpBase}/_dev/state`);
    if (res.status !== 200) throw new Error(`devmaster state: HTTP ${res.status}`);
    return res.json;
  }

  // A finished account straight through the account API (all profile fields given).
  async registerAccount(email, password) {
    const res = await httpJSON('POST', `${this.httpBase}/v1/auth/register`, {
      email, password, first_name: 'Grace', last_name: 'Hopper', phone: '+1 555 0100', region: 'na',
    });
    if (res.status !== 201) throw new Error(`register ${email}: HTTP ${res.status} ${res.text}`);
    return res.json;
  }

  // Processes started for this system (they carry its home in their environment) that do not
  // descend from the programs still meant to run (by process group or by parent: the engine puts
  // its server in a group of its own).
  strays(exceptProcs = []) {
    const keep = new Set(exceptProcs.map((p) => p.pid));
    const marker = `\0HOME=${this.home}\0`;
    const procs = new Map();
    for (const entry of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        const stat = fs.readFileSync(`/proc/${entry}/stat`, 'latin1');
        const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        procs.set(Number(entry), { state: fields[0], ppid: Number(fields[1]), pgrp: Number(fields[2]) });
      } catch {
        // Gone meanwhile.
      }
    }
    const kept = (pid) => {
      for (let p = pid, hops = 0; p > 1 && hops < 64; hops++) {
        const info = procs.get(p);
        if (!info) return false;
        if (keep.has(p) || keep.has(info.pgrp)) return true;
        p = info.ppid;
      }
      return false;
    };
    const out = [];
    for (const [pid, info] of procs) {
      if (info.state === 'Z' || kept(pid)) continue;
      try {
        const environ = '\0' + fs.readFileSync(`/proc/${pid}/environ`, 'latin1');
        if (!environ.includes(marker)) continue;
        const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1').replaceAll('\0', ' ').trim();
        out.push(`${pid} ${cmd}`);
      } catch {
        // Gone meanwhile, or not readable: not one of ours.
      }
    }
    return out;
  }

  // For a failed step: what the page shows and the end of every program's log, on stderr, so
  // that a run whose artefacts are gone (a CI clone) still says what happened.
  async reportFailure(page, pageLog = []) {
    const lines = [`== ${this.label}: failure report`];
    if (page) {
      const text = await page.evaluate(() => document.body?.innerText ?? '').catch((e) => `(no page text: ${e.message})`);
      lines.push(`-- page ${page.url()}`, ...text.split('\n').filter(Boolean).slice(0, 60));
      lines.push('-- page console (last 30)', ...pageLog.slice(-30));
    }
    for (const f of fs.existsSync(this.logDir) ? fs.readdirSync(this.logDir).sort() : []) {
      const body = fs.readFileSync(path.join(this.logDir, f), 'utf8').split('\n');
      lines.push(`-- ${f} (last 40 lines)`, ...body.slice(-41));
    }
    process.stderr.write(lines.join('\n') + '\n');
  }

  // Stops every program, newest first; keeps the logs as artefacts when asked to.
  async stop({ keepLogs = false } = {}) {
    for (const proc of [...this.procs].reverse()) await proc.stop();
    if (keepLogs) {
      const dest = path.join(kArtifactsDir, `${this.label}-logs`);
      fs.rmSync(dest, { recursive: true, force: true });
      fs.mkdirSync(dest, { recursive: true });
      for (const f of fs.readdirSync(this.logDir)) fs.copyFileSync(path.join(this.logDir, f), path.join(dest, f));
    }
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

export function ensureArtifactsDir() {
  fs.mkdirSync(kArtifactsDir, { recursive: true });
  return kArtifactsDir;
}

// The process and all its descendants, with resident (VmRSS) and proportional (Pss) memory in KiB.
export function memoryOfTree(rootPid) {
  const parent = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'latin1');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parent.set(Number(entry), Number(fields[1]));
    } catch {
      // Gone meanwhile.
    }
  }
  const tree = [rootPid];
  for (let i = 0; i < tree.length; i++) {
    for (const [pid, ppid] of parent) if (ppid === tree[i]) tree.push(pid);
  }
  const rows = [];
  for (const pid of tree) {
    try {
      const status = fs.readFileSync(`/proc/${pid}/status`, 'latin1');
      const name = /^Name:\s+(.*)$/m.exec(status)?.[1] ?? '?';
      const rss = Number(/^VmRSS:\s+(\d+) kB$/m.exec(status)?.[1] ?? 0);
      const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'latin1');
      const pss = Number(/^Pss:\s+(\d+) kB$/m.exec(rollup)?.[1] ?? 0);
      rows.push({ pid, name, rssKiB: rss, pssKiB: pss });
    } catch {
      // Gone meanwhile.
    }
  }
  return {
    processes: rows,
    rssKiB: rows.reduce((s, r) => s + r.rssKiB, 0),
    pssKiB: rows.reduce((s, r) => s + r.pssKiB, 0),
  };
}

// Steps of one road, run in order inside a describe(): after a failure the rest have nothing to
// stand on and are skipped. onFailure(name) keeps what helps to see why (screenshots, logs).
// failed() tells whether a step failed, e.g. to keep the logs.
// The number a figure shows, its separators dropped ("1,234 tokens" -> 1234).
export function digits(text) {
  return Number(String(text).replace(/\D/g, ''));
}

export function stepsInOrder(onFailure) {
  let failed = false;
  const step = (name, fn) =>
    it(name, async (t) => {
      if (failed) {
        t.skip('an earlier step failed');
        return;
      }
      try {
        await fn();
      } catch (err) {
        failed = true;
        await onFailure(name);
        throw err;
      }
    });
  step.failed = () => failed;
  return step;
}

// Collects the page's console lines and uncaught errors into pageLog, for a failure report.
export function recordPageLog(page, pageLog) {
  page.on('console', (m) => pageLog.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => pageLog.push(`page error: ${e.message}`));
}

// Steps in order that leave evidence when one fails: a screenshot and the page's console in the
// artifacts folder (named by prefix and the step), and the system's failure report in the output.
// current() gives what the suite holds at that moment: { sys, page, pageLog }.
export function stepsWithEvidence(prefix, current) {
  return stepsInOrder(async (name) => {
    const { sys, page, pageLog = [] } = current();
    const dir = ensureArtifactsDir();
    const shot = path.join(dir, `${prefix}-failed-${name.replace(/\W+/g, '-').slice(0, 50)}.png`);
    await page?.screenshot({ path: shot, fullPage: true }).catch(() => {});
    fs.writeFileSync(path.join(dir, `${prefix}-console.log`), pageLog.join('\n') + '\n');
    await sys?.reportFailure(page, pageLog);
  });
}
