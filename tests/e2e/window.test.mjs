// One real zelvorant-helm window under a private Xvfb: its title and size, a screenshot that is
// not blank, the EU consent agreed to in the window and still agreed to after a restart, and
// the dashboard screenshot kept for the README. Figures (first paint, memory, bundle sizes) are
// written to artifacts/metrics.json for the report; none of them is asserted.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { after, before, describe, it } from 'node:test';
import { System, ensureArtifactsDir, httpJSON, kSourceDir, memoryOfTree, sleep, stepsInOrder, waitFor } from './lib/system.mjs';
import { closeWindow, colours, difference, findWindow, pixel, screenshot, startXvfb, visibleWindowsOf, windowSize, windowTitle, x } from './lib/x11.mjs';

const kTitle = 'HELM · ZELVORANT';
const kSize = { width: 1100, height: 780 };
const kConsentKey = 'zelvorant_eu_ai_consent_v1';
// A painted page has gradients and text; the bare window is one flat colour on the black root.
const kPaintedColours = 16;
// Long enough for the dashboard's first calls and the dialog to be on screen; not a speed claim.
const kSettleMs = 4000;
// The window sits at the top left of the screen (no window manager).
// Hang guard for a cold start of WebKit on a busy machine.
const kPaintTimeoutMs = 180_000;
const kWindowCrop = `${kSize.width}x${kSize.height}+0+0`;
const kBlack = '000000';
// The class of the program's windows (its menus included), and how long a menu gets to open.
const kWindowClass = 'zelvorant-helm';
const kMenuSettleMs = 1500;
// A corner of the window shows the page's background on every screen (RRGGBB, each channel at
// most kDarkChannel there).
const kCornerPixel = { x: 4, y: kSize.height - 5 };
const kDarkChannel = 0x30;
const isDark = (hex) => [0, 2, 4].every((i) => parseInt(hex.slice(i, i + 2), 16) <= kDarkChannel);
// A call the Master Node holds, and how long the closed program may take at most (a hang guard).
const kHoldMs = 60_000;
const kCloseGuardMs = 20_000;

// Screenshots until one has more than a handful of colours; answers the milliseconds from the
// program's start to the end of that capture.
async function waitForPaint(display, helm, file) {
  return waitFor('the first painted frame', async () => {
    await screenshot(display, file);
    if ((await colours(display, file)) <= kPaintedColours) return null;
    return Math.round(performance.now() - helm.startedAt);
  }, { timeoutMs: kPaintTimeoutMs, everyMs: 0 });
}

// Files of the web view's storage that hold the consent key (UTF-8 or UTF-16).
function storageFilesWithConsent(configHome) {
  const root = path.join(configHome, 'zelvorant-helm', 'webview');
  const needles = [Buffer.from(kConsentKey, 'utf8'), Buffer.from(kConsentKey, 'utf16le')];
  const hits = [];
  const walk = (dir) => {
    if (!fs.existsSync(dir)) return;
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile() && needles.some((n) => fs.readFileSync(p).includes(n))) hits.push(path.relative(root, p));
    }
  };
  walk(root);
  return hits;
}

function bundleSizes() {
  const dir = path.join(kSourceDir, 'frontend', 'dist', 'assets');
  if (!fs.existsSync(dir)) return null;
  const out = {};
  for (const ext of ['js', 'css']) {
    let raw = 0;
    let gz = 0;
    for (const f of fs.readdirSync(dir).filter((n) => n.endsWith(`.${ext}`))) {
      const data = fs.readFileSync(path.join(dir, f));
      raw += data.length;
      gz += zlib.gzipSync(data, { level: 9 }).length;
    }
    out[ext] = { bytes: raw, gzipBytes: gz };
  }
  return out;
}

describe('desktop window under Xvfb', () => {
  const email = `grace.${Date.now()}@example.com`;
  const password = 'a long enough password';
  const metrics = { windowShownMs: 0, firstPaintMs: {}, memory: {} };
  const shots = {};
  let sys;
  let xvfb;
  let helm;
  let artifacts;
  let windowId;

  const step = stepsInOrder(async () => {
    if (xvfb) await screenshot(xvfb.display, path.join(artifacts, 'window-failed.png')).catch(() => {});
  });

  // A client with a window on the private display; its time zone lies in Europe, so the
  // dashboard asks for the EU consent until it has been given.
  const startWindow = (name) =>
    sys.startHelm(name, { display: xvfb.display, env: { TZ: 'Europe/Berlin' } });

  before(async () => {
    artifacts = ensureArtifactsDir();
    sys = new System('window');
    await sys.start();
    xvfb = await startXvfb();
    await sys.registerAccount(email, password);
  });

  after(async () => {
    if (helm) await helm.stop();
    await xvfb?.stop();
    await sys?.stop({ keepLogs: step.failed() });
    metrics.bundle = bundleSizes();
    fs.writeFileSync(path.join(artifacts, 'metrics.json'), JSON.stringify(metrics, null, 2) + '\n');
    process.stdout.write(`# window metrics: ${JSON.stringify(metrics)}\n`);
  });

  step('the window opens titled "HELM · ZELVORANT" at 1100×780 and paints the interface', async () => {
    helm = await startWindow('helm-window-1');
    const id = await findWindow(xvfb.display, kTitle, kPaintTimeoutMs);
    metrics.windowShownMs = Math.round(performance.now() - helm.startedAt);
    // The first frame already has the interface's dark background (or the page itself): neither
    // the black of an unpainted window nor the light grey of the toolkit's theme.
    const early = await screenshot(xvfb.display, path.join(artifacts, 'window-first-frame.png'));
    metrics.firstFrameColour = await pixel(xvfb.display, early, kCornerPixel.x, kCornerPixel.y);
    assert.notEqual(metrics.firstFrameColour, kBlack, 'the window shows black before the page paints');
    assert.ok(isDark(metrics.firstFrameColour), `the first frame is ${metrics.firstFrameColour}, not the interface's background`);
    assert.equal(await windowTitle(xvfb.display, id), kTitle);
    assert.deepEqual(await windowSize(xvfb.display, id), kSize);
    const file = path.join(artifacts, 'window-first-start.png');
    metrics.firstPaintMs.firstStart = await waitForPaint(xvfb.display, helm, file);
    assert.ok((await colours(xvfb.display, file)) > kPaintedColours);
    // Signed in through the bridge: the next start restores the session and shows the dashboard.
    await sys.call(helm, 'Login', email, password);
    assert.equal((await sys.call(helm, 'Session')).loggedIn, true);
    const { forced } = await helm.stop();
    helm = null;
    assert.equal(forced, false, 'SIGTERM was enough');
    assert.deepEqual(sys.strays([sys.devmaster, sys.engine]), [], 'no WebKit process left');
  });

  step('signed in, the dashboard asks for EU consent and "I Agree" is stored', async () => {
    helm = await startWindow('helm-window-2');
    const id = await findWindow(xvfb.display, kTitle, kPaintTimeoutMs);
    metrics.firstPaintMs.signedIn = await waitForPaint(xvfb.display, helm, path.join(artifacts, 'window-consent.png'));
    await sleep(kSettleMs);
    shots.consent = await screenshot(xvfb.display, path.join(artifacts, 'window-consent.png'));
    metrics.memory.dashboardWithDialog = memoryOfTree(helm.pid);
    // The dialog puts the keyboard focus on its text: Tab reaches "Decline", then "I Agree".
    await x(xvfb.display, 'xdotool', ['windowfocus', '--sync', id]);
    await x(xvfb.display, 'xdotool', ['key', '--clearmodifiers', 'Tab', 'Tab', 'Return']);
    await sleep(kSettleMs);
    shots.agreed = await screenshot(xvfb.display, path.join(artifacts, 'window-agreed.png'));
    const closed = await difference(xvfb.display, shots.consent, shots.agreed, kWindowCrop);
    assert.ok(closed > 0.02, `the dialog went away (difference ${closed})`);
    await helm.stop();
    helm = null;
    assert.notDeepEqual(storageFilesWithConsent(path.join(sys.home, '.config')), [], 'consent written to the web view storage');
  });

  step('after a restart the consent is still given and the dashboard shows without the dialog', async () => {
    helm = await startWindow('helm-window-3');
    windowId = await findWindow(xvfb.display, kTitle, kPaintTimeoutMs);
    metrics.firstPaintMs.restart = await waitForPaint(xvfb.display, helm, path.join(artifacts, 'window-restart.png'));
    await sleep(kSettleMs);
    shots.restart = await screenshot(xvfb.display, path.join(artifacts, 'window-restart.png'));
    const toAgreed = await difference(xvfb.display, shots.restart, shots.agreed, kWindowCrop);
    const toConsent = await difference(xvfb.display, shots.restart, shots.consent, kWindowCrop);
    assert.ok(toAgreed < toConsent / 2, `looks like the agreed dashboard (${toAgreed}) not the dialog (${toConsent})`);
    metrics.memory.dashboardAfterSignIn = memoryOfTree(helm.pid);
    // A right click on the page opens no menu (the web view's own offers Back/Forward/Reload):
    // the program still shows its one window after the click has had time to open one.
    const before = await visibleWindowsOf(xvfb.display, kWindowClass);
    assert.equal(before.length, 1);
    await x(xvfb.display, 'xdotool', ['mousemove', '--sync', String(kSize.width - 60), String(kSize.height - 60), 'click', '3']);
    await sleep(kMenuSettleMs);
    assert.deepEqual(await visibleWindowsOf(xvfb.display, kWindowClass), before, 'a context menu opened');
  });

  step('the dashboard while mining is kept as a screenshot', async () => {
    // Mining started through the bridge; the window follows the same application's events.
    await sys.call(helm, 'PrepareLocalInferenceForLaunch');
    await sys.call(helm, 'StartMining');
    await waitFor('tasks credited', async () => (await sys.call(helm, 'GetMiningStatus')).tasksCompleted >= 2);
    await sleep(2500);
    await screenshot(xvfb.display, path.join(artifacts, 'dashboard-screen.png'));
    const file = path.join(artifacts, 'dashboard.png');
    await x(xvfb.display, 'import', ['-window', windowId, file]);
    assert.ok((await colours(xvfb.display, file)) > kPaintedColours);
    metrics.memory.miningDashboard = memoryOfTree(helm.pid);
    await sys.call(helm, 'StopMining');
    const { forced } = await helm.stop();
    helm = null;
    assert.equal(forced, false, 'SIGTERM was enough');
    assert.deepEqual(sys.strays([sys.devmaster, sys.engine]), []);
  });

  step('closing the window during a long call ends the call and the program, leaving nothing behind', async () => {
    helm = await startWindow('helm-window-close');
    const id = await findWindow(xvfb.display, kTitle, kPaintTimeoutMs);
    await waitForPaint(xvfb.display, helm, path.join(artifacts, 'window-close.png'));
    // A sign-in the Master Node holds for a minute stands for any long network call.
    await httpJSON('POST', `${sys.httpBase}/_dev/faults`, { delay_ms: { '/v1/auth/login': kHoldMs } });
    try {
      const pending = sys.call(helm, 'Login', email, password).then(() => 'answered', (err) => err.message);
      // The Master Node logs a request only once it has answered, so there is nothing to wait for:
      // a moment is enough for the call to be under way (it is held for a minute).
      await sleep(1500);
      // Counted from the moment the request has reached the X server (the helper's own start-up
      // takes seconds on a busy machine).
      await closeWindow(xvfb.display, id);
      const closedAt = performance.now();
      // A hang guard well below the hold: a program that waited for the call would still be running.
      const gone = await Promise.race([helm.exited.then(() => true), sleep(kCloseGuardMs).then(() => false)]);
      assert.ok(gone, `the program still ran ${kCloseGuardMs} ms after its window was closed`);
      metrics.exitAfterCloseMs = Math.round(performance.now() - closedAt);
      assert.match(await pending, /context canceled|fetch failed|other side closed|ECONNRESET|socket/i, 'the call ended with the program');
      assert.equal(helm.exitInfo.code, 0, JSON.stringify(helm.exitInfo));
      // Give the WebKit processes the moment they need to notice their parent is gone.
      await waitFor('no process of the client left', () => sys.strays([sys.devmaster, sys.engine]).length === 0, { timeoutMs: 10_000 });
      helm = null;
    } finally {
      await httpJSON('POST', `${sys.httpBase}/_dev/faults`, { delay_ms: { '/v1/auth/login': 0 } });
    }
  });
});
