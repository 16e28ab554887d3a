// The interface in Chromium over the browser bridge, against the real back end: zelvorant-helm
// (no display, so it serves the bridge only), zelvorant-devmaster and the engine running
// ollama-stub. One user's whole road, step by step in one page; a failed step skips the rest.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { auditScreen } from './lib/audit.mjs';
import { launchBrowser } from './lib/browser.mjs';
import { System, digits, ensureArtifactsDir, freePort, httpJSON, kModel, kStepTimeoutMs, recordPageLog, sleep, stepsWithEvidence, waitFor } from './lib/system.mjs';

const kOverlay = 'Launch preparation';
const kPortalDone = 'Registration complete.';
const kPending = 'Registration is still pending. Complete the portal page in your browser, then try again.';
const kSessionEnded = 'Your session has ended — sign in again';

// The header's state chip alone, for the record of its states.
async function shootChip(page, state) {
  await page.getByTestId('mining-pill').screenshot({ path: path.join(ensureArtifactsDir(), `chip-${state}.png`) });
}
const kConsentKey = 'zelvorant_eu_ai_consent_v1';

// Watches the launch overlay from the first byte of the page: every percent figure it shows,
// the model line, and each moment the overlay is in the document.
const kRecorder = `
  window.__zv = { percents: [], messages: [], overlayAt: [], modelLine: '' };
  new MutationObserver(() => {
    const overlay = document.querySelector('section[aria-label="${kOverlay}"]');
    if (!overlay) return;
    window.__zv.overlayAt.push(Date.now());
    const pct = overlay.querySelector('[data-testid="launch-percent"]');
    const text = pct ? pct.textContent.trim() : '';
    if (text && window.__zv.percents[window.__zv.percents.length - 1] !== text) window.__zv.percents.push(text);
    const msg = overlay.querySelector('[role="status"]');
    const said = msg ? msg.textContent.trim() : '';
    if (said && window.__zv.messages[window.__zv.messages.length - 1] !== said) window.__zv.messages.push(said);
    for (const el of overlay.querySelectorAll('p')) {
      if (el.textContent.startsWith('Model · ')) window.__zv.modelLine = el.textContent;
    }
  }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
`;

async function textOf(locator) {
  return (await locator.textContent({ timeout: kStepTimeoutMs }))?.trim() ?? '';
}

async function waitHash(page, hash) {
  try {
    await page.waitForFunction((h) => window.location.hash === h, hash, { timeout: kStepTimeoutMs });
  } catch (err) {
    const now = await page.evaluate(() => window.location.hash).catch(() => '?');
    throw new Error(`address stays at ${now}, not ${hash}: ${err.message}`);
  }
}

describe('interface over the browser bridge', () => {
  const email = `ada.${Date.now()}@example.com`;
  const password = 'correct horse 42';
  let sys;
  let helm;
  let browser;
  let page;
  const pageLog = [];

  // Runs the steps in order; after a failure the rest have nothing to stand on.
  const step = stepsWithEvidence('browser', () => ({ sys, page, pageLog }));

  before(async () => {
    sys = new System('browser');
    await sys.start();
    helm = await sys.startHelm('helm');
    // A time zone in Europe makes the dashboard ask for the EU AI consent.
    browser = await launchBrowser({ timezoneId: 'Europe/Berlin', locale: 'en-US' });
    page = browser.context.pages()[0] ?? (await browser.context.newPage());
    recordPageLog(page, pageLog);
    await page.addInitScript(kRecorder);
  });

  after(async () => {
    await browser?.close();
    await sys?.stop({ keepLogs: step.failed() });
  });

  step('first start shows the launch overlay, pulls the model with progress and gets out of the way', async () => {
    await page.goto(helm.bridgeURL);
    await waitHash(page, '#/signup');
    await page.getByRole('region', { name: kOverlay }).waitFor({ state: 'visible', timeout: kStepTimeoutMs });
    await page.getByRole('region', { name: kOverlay }).waitFor({ state: 'detached', timeout: kStepTimeoutMs });
    const seen = await page.evaluate(() => window.__zv);
    assert.equal(seen.modelLine, `Model · ${kModel}`);
    assert.ok(seen.messages.includes('Downloading model weights…'), `messages: ${JSON.stringify(seen.messages)}`);
    assert.equal(seen.messages[seen.messages.length - 1], 'Local model is ready.');
    assert.ok(seen.percents.length >= 2, `percent figures seen: ${JSON.stringify(seen.percents)}`);
    const values = seen.percents.map((p) => {
      assert.match(p, /^\d+(\.\d)?%$/);
      return Number.parseFloat(p);
    });
    assert.deepEqual([...values].sort((a, b) => a - b), values, 'progress never goes back');
    assert.ok(values.some((v) => v > 0 && v < 100), `a figure between 0 and 100: ${values}`);
    const tags = await httpJSON('GET', `${sys.ollamaBase}/api/tags`);
    assert.ok(tags.json.models.some((m) => m.name === kModel), `model stored: ${tags.text}`);
    await page.getByRole('heading', { name: 'Create your account' }).waitFor();
    await auditScreen(page, 'sign-up');
  });

  step('express sign-up, confirmed on the portal page, opens the dashboard', async () => {
    await page.getByLabel('Email', { exact: true }).fill(email);
    await page.getByLabel('Password', { exact: true }).fill(password);
    await page.getByLabel('Confirm password', { exact: true }).fill(password);
    await page.getByRole('button', { name: 'Create Express Account' }).click();
    const check = page.getByRole('button', { name: 'Check if you are signed in' });
    await check.waitFor({ timeout: kStepTimeoutMs });
    await page.getByTestId('express-check-text').filter({ hasText: email }).waitFor();
    await auditScreen(page, 'sign-up, waiting for the portal page');

    const pending = (await sys.devState()).accounts.find((a) => a.email === email);
    assert.equal(pending?.registration_status, 'pending');
    // The client sent the user's browser to the portal page with the email filled in.
    const opened = await waitFor('the portal page to be opened', () =>
      sys.openedURLs().find((u) => u.startsWith(sys.portalURL)));
    assert.equal(new URL(opened).searchParams.get('email'), email);

    // Checking before the portal form is sent: still pending, no dashboard.
    await check.click();
    await page.getByText(kPending).waitFor({ timeout: kStepTimeoutMs });
    assert.equal(await page.evaluate(() => window.location.hash), '#/signup');

    const portal = await browser.context.newPage();
    await portal.goto(opened);
    assert.equal(await textOf(portal.locator('#email')), email);
    await portal.locator('#first_name').fill('Ada');
    await portal.locator('#last_name').fill('Lovelace');
    await portal.locator('#phone').fill('+44 20 7946 0018');
    await portal.locator('#region').fill('eu');
    await portal.getByRole('button', { name: 'Confirm registration' }).click();
    await portal.getByText(kPortalDone, { exact: false }).waitFor({ timeout: kStepTimeoutMs });
    await portal.close();

    // Nobody presses the check again: the waiting screen notices the completion by itself.
    await waitHash(page, '#/dashboard');
    await page.getByTestId('mining-button').waitFor({ timeout: kStepTimeoutMs });
    const session = await sys.call(helm, 'Session');
    assert.equal(session.loggedIn, true);
    assert.equal(session.email, email);
    assert.equal(session.mlmRegistrationReady, true);
  });

  step('the EU consent dialog, agreed to with the keyboard, is remembered in the page storage', async () => {
    const dialog = page.getByRole('dialog', { name: 'EU AI consent' });
    await dialog.waitFor({ timeout: kStepTimeoutMs });
    await auditScreen(page, 'consent dialog');
    // The focus starts on the dialog's text; Tab reaches Decline, then I Agree, and stays inside.
    await waitFor('the focus on the dialog text', () =>
      page.evaluate(() => document.activeElement?.classList.contains('modal__text')));
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'I Agree');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Decline', 'Tab stays in the dialog');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate((k) => window.localStorage.getItem(k), kConsentKey), 'true');
  });

  step('mining starts from the keyboard, tasks complete and the token count rises', async () => {
    const button = page.getByTestId('mining-button');
    assert.equal(await textOf(button), 'Start mining');
    assert.equal(await textOf(page.getByTestId('mining-pill')), 'Mining state: Not mining');
    await shootChip(page, 'not-mining');
    await auditScreen(page, 'overview, not mining');
    await button.focus();
    await page.keyboard.press('Enter');
    await page.getByText('Node activation notice').waitFor({ timeout: kStepTimeoutMs });
    await waitFor('the Mining chip', async () => (await textOf(page.getByTestId('mining-pill'))) === 'Mining state: Mining');
    assert.equal(await textOf(page.getByTestId('network-state')), 'Mining');
    await waitFor('the Stop mining button', async () => (await textOf(button)) === 'Stop mining');
    // The keyboard focus stayed on the button through the change.
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'mining-button');
    await shootChip(page, 'mining');
    await auditScreen(page, 'overview, mining');

    const first = await waitFor('tokens to be counted', async () => {
      const n = digits(await textOf(page.getByTestId('total-tokens')));
      return n > 0 ? n : 0;
    });
    await waitFor('the token count to rise again', async () => digits(await textOf(page.getByTestId('total-tokens'))) > first);
    const credited = await waitFor('two results credited to the account', async () => {
      const st = await sys.devState();
      const mine = st.results.filter((r) => r.accepted && r.account_email === email);
      return mine.length >= 2 ? mine : null;
    });
    assert.ok(credited.every((r) => r.completion_tokens > 0));
    assert.ok(credited[0].output_text.startsWith('You asked: '), 'answered by the local model (ollama-stub)');
  });

  step('a Master Node that stops answering is one plain banner and a Reconnecting chip, gone when it answers again', async () => {
    await httpJSON('POST', `${sys.httpBase}/_dev/faults`, { fail: { GetTask: { code: 'UNAVAILABLE', count: 5 } } });
    const chip = page.getByTestId('mining-pill');
    await waitFor('the Reconnecting chip', async () => (await textOf(chip)) === 'Mining state: Reconnecting');
    const banner = page.getByTestId('reconnect-banner');
    await banner.waitFor({ timeout: kStepTimeoutMs });
    assert.match(await textOf(banner), /^Can't reach the Master NodeMining will retry by itself\. /);
    assert.equal(await textOf(page.getByTestId('mining-button')), 'Stop mining');
    await shootChip(page, 'reconnecting');
    await banner.screenshot({ path: path.join(ensureArtifactsDir(), 'banner-reconnecting.png') });
    await auditScreen(page, 'overview, reconnecting banner');
    await waitFor('the Mining chip again', async () => (await textOf(chip)) === 'Mining state: Mining');
    assert.equal(await page.getByTestId('reconnect-banner').count(), 0, 'the banner went with the condition');
  });

  step('mining stops at the click: no task is handed out after the stop is answered', async () => {
    const button = page.getByTestId('mining-button');
    await waitFor('the Stop mining button', async () => (await textOf(button)) === 'Stop mining');
    // The order in the page of the stop call and the busy labels.
    await page.evaluate(() => {
      const order = (window.__zvStopOrder = []);
      const button = document.querySelector('[data-testid="mining-button"]');
      new MutationObserver(() => order.push(button.textContent.trim())).observe(button, {
        subtree: true, childList: true, characterData: true,
      });
      const plain = window.fetch;
      window.fetch = (input, init) => {
        if (String(input).includes('__zv/call/StopMining')) order.push('call:StopMining');
        return plain(input, init);
      };
    });
    const stopAnswered = page.waitForResponse((r) => r.url().includes('/__zv/call/StopMining'), { timeout: kStepTimeoutMs });
    await button.click();
    await stopAnswered;
    const atStop = await sys.devState();
    const mine = (st) => st.results.filter((r) => r.account_email === email).length;
    await waitFor('the Not mining chip', async () => (await textOf(page.getByTestId('mining-pill'))) === 'Mining state: Not mining');
    await waitFor('the Start mining button', async () => (await textOf(button)) === 'Start mining');
    const order = await page.evaluate(() => window.__zvStopOrder);
    const called = order.indexOf('call:StopMining');
    assert.ok(called >= 0 && called < order.indexOf('Releasing resources…'), `the stop before the paced labels: ${JSON.stringify(order)}`);
    const after = await sys.devState();
    assert.equal(after.counters.get_task_calls, atStop.counters.get_task_calls, 'no task asked for after the stop');
    assert.equal(after.counters.tasks_assigned, atStop.counters.tasks_assigned, 'no task handed out after the stop');
    assert.equal(mine(after), mine(atStop), 'no result credited after the stop');
    const count = async () => mine(await sys.devState());
    const before = await count();
    await sleep(1500);
    assert.equal(await count(), before, 'no results after stopping');
    assert.ok(digits(await textOf(page.getByTestId('total-tokens'))) > 0, 'the total stays shown');
  });

  step('network section shows this account\'s node and its credited tokens', async () => {
    await page.getByRole('navigation', { name: 'Dashboard sections' }).getByRole('link', { name: 'Network' }).click();
    await waitHash(page, '#/dashboard/network');
    await page.getByRole('heading', { name: 'Network overview' }).waitFor();
    await page.getByTestId('assignment-banner').waitFor({ timeout: kStepTimeoutMs });
    assert.match(await textOf(page.getByTestId('assignment-banner')), /^Assignment activity · \d+ active assignments? across online nodes\.$/);
    const rows = page.getByRole('table', { name: 'Registered compute nodes' }).locator('tbody tr');
    await rows.first().waitFor();
    assert.match(await textOf(rows.first().locator('td').first()), /^(Online|Offline)$/);
    const generated = await textOf(page.getByText(/ tokens generated$/));
    assert.ok(digits(generated) > 0, generated);
    await auditScreen(page, 'network');
  });

  step('profile, reached from the navigation, shows the portal details and saves changes', async () => {
    await page.getByRole('navigation', { name: 'Dashboard sections' }).getByRole('link', { name: 'Profile' }).click();
    await waitHash(page, '#/dashboard/profile');
    await page.getByTestId('profile-email').waitFor({ timeout: kStepTimeoutMs });
    assert.equal(await textOf(page.getByTestId('profile-email')), email);
    const first = page.getByLabel('First name');
    assert.equal(await first.inputValue(), 'Ada');
    assert.equal(await page.getByLabel('Region').inputValue(), 'eu');
    await first.fill('Augusta');
    await page.getByLabel('Phone').fill('+44 20 7946 0099');
    await page.getByLabel('Region').selectOption({ label: 'Oceania' });
    await page.getByRole('button', { name: 'Save changes' }).click();
    await page.getByRole('status').filter({ hasText: 'Saved' }).waitFor({ timeout: kStepTimeoutMs });
    const acc = (await sys.devState()).accounts.find((a) => a.email === email);
    assert.deepEqual([acc.first_name, acc.last_name, acc.phone, acc.region], ['Augusta', 'Lovelace', '+44 20 7946 0099', 'oc']);
    await auditScreen(page, 'profile');
  });

  step('sign out lands on "Sign in" without the launch overlay', async () => {
    await page.getByRole('link', { name: 'Overview' }).click();
    await waitHash(page, '#/dashboard');
    const mark = await page.evaluate(() => Date.now());
    await page.getByRole('button', { name: 'Sign out' }).click();
    await waitHash(page, '#/signin');
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    await auditScreen(page, 'sign-in');
    // At the smallest window the whole form stays above the fold.
    await page.setViewportSize({ width: 900, height: 640 });
    try {
      const box = await page.getByRole('button', { name: 'Sign In to Helm' }).boundingBox();
      assert.ok(box && box.y + box.height <= 640, `the submit button ends at ${box && box.y + box.height} px`);
      await page.screenshot({ path: path.join(ensureArtifactsDir(), 'signin-900x640.png') });
    } finally {
      await page.setViewportSize({ width: 1100, height: 780 });
    }
    // The other form is one link away, and back.
    await page.getByRole('link', { name: 'Create account' }).click();
    await waitHash(page, '#/signup');
    await page.getByRole('heading', { name: 'Create your account' }).waitFor();
    await sleep(1500);
    const seen = await page.evaluate(() => window.__zv.overlayAt);
    assert.deepEqual(seen.filter((t) => t >= mark), [], 'the overlay did not come back');
    assert.equal((await sys.call(helm, 'Session')).loggedIn, false);
  });

  step('sign in again, from the keyboard, opens the dashboard without asking for consent again', async () => {
    await page.getByRole('link', { name: 'Sign in', exact: true }).click();
    await waitHash(page, '#/signin');
    assert.equal(await page.getByText(/Check status/).count(), 0, 'no note names a button that is not there');
    // A bad address is named under its field, and nothing is sent.
    const emailField = page.getByLabel('Email', { exact: true });
    await emailField.focus();
    await page.keyboard.type('ada@example');
    await page.keyboard.press('Tab');
    await page.keyboard.type(password);
    await page.keyboard.press('Enter');
    await waitFor('the field error', async () => (await emailField.getAttribute('aria-invalid')) === 'true');
    assert.equal((await sys.call(helm, 'Session')).loggedIn, false);
    await auditScreen(page, 'sign-in, field error');
    await emailField.fill('');
    await emailField.focus();
    await page.keyboard.type(email);
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await waitHash(page, '#/dashboard');
    await page.getByTestId('mining-button').waitFor({ timeout: kStepTimeoutMs });
    await sleep(500);
    assert.equal(await page.getByRole('dialog').count(), 0);
    assert.equal((await sys.call(helm, 'Session')).loggedIn, true);
  });

  step('an ended session opens the sign-in form with the e-mail filled in; signing in again carries on', async () => {
    await httpJSON('POST', `${sys.httpBase}/_dev/faults`, { sessions_invalid: true });
    try {
      await page.getByRole('navigation', { name: 'Dashboard sections' }).getByRole('link', { name: 'Profile' }).click();
      await waitHash(page, '#/signin');
      await page.getByRole('alert').filter({ hasText: kSessionEnded }).waitFor({ timeout: kStepTimeoutMs });
      assert.equal(await page.getByLabel('Email', { exact: true }).inputValue(), email);
      const session = await sys.call(helm, 'Session');
      assert.equal(session.loggedIn, false);
      assert.equal(session.endedEmail, email);
      const status = await sys.call(helm, 'GetMiningStatus');
      assert.equal(status.connected || status.listening, false, 'the worker stopped with the session');
      await auditScreen(page, 'sign-in, session ended');
    } finally {
      await httpJSON('POST', `${sys.httpBase}/_dev/faults`, { sessions_invalid: false });
    }
    await page.getByLabel('Password', { exact: true }).fill(password);
    await page.getByLabel('Password', { exact: true }).press('Enter');
    await waitHash(page, '#/dashboard');
    await page.getByTestId('mining-button').waitFor({ timeout: kStepTimeoutMs });
    assert.equal((await sys.call(helm, 'Session')).loggedIn, true);
  });

  step('a restart with a slow Master Node shows the dashboard, never the sign-up form', async () => {
    // The saved session is confirmed 3 s late; the interface's first question waits for that.
    await httpJSON('POST', `${sys.httpBase}/_dev/faults`, { delay_ms: { '/v1/auth/me': 3000 } });
    try {
      const { forced } = await helm.stop();
      assert.equal(forced, false);
      helm = await sys.startHelm('helm-restarted');
      await page.addInitScript(() => {
        window.__zvSignup = 0;
        new MutationObserver(() => {
          for (const h of document.querySelectorAll('h1, h2')) {
            if (h.textContent.trim() === 'Create your account' || h.textContent.trim() === 'Sign in') window.__zvSignup++;
          }
        }).observe(document, { subtree: true, childList: true, characterData: true });
      });
      await page.goto(helm.bridgeURL);
      await waitHash(page, '#/dashboard');
      await page.getByTestId('mining-button').waitFor({ timeout: kStepTimeoutMs });
      assert.equal(await page.evaluate(() => window.__zvSignup), 0, 'the signed-out screens never appeared');
      // On a very wide screen the sections keep a readable width.
      await page.setViewportSize({ width: 2560, height: 1440 });
      try {
        const width = await page.locator('main.dash-main').evaluate((el) => el.getBoundingClientRect().width);
        assert.ok(width <= 1440, `sections ${width} px wide`);
        await page.screenshot({ path: path.join(ensureArtifactsDir(), 'dashboard-2560.png') });
      } finally {
        await page.setViewportSize({ width: 1100, height: 780 });
      }
    } finally {
      await httpJSON('POST', `${sys.httpBase}/_dev/faults`, { delay_ms: { '/v1/auth/me': 0 } });
    }
  });

  step('a missing model is downloaded by the app on the dashboard, with its figures, and Cancel stops it', async () => {
    // A server that pulls slowly, and a model it does not hold; the saved session opens the dashboard.
    const port = await freePort();
    const slow = sys.spawn('slow-ollama', path.join(sys.bundle, 'engine', 'ollama'), ['serve'], sys.baseEnv({
      OLLAMA_HOST: `127.0.0.1:${port}`,
      OLLAMA_MODELS: path.join(sys.root, 'slow-models'),
      OLLAMA_STUB_PULL_STEPS: '400',
      OLLAMA_STUB_DELAY_PULL_MS: '150',
    }));
    await slow.waitForLine(/listening on/);
    const missing = 'zv-e2e-missing:1b';
    const other = await sys.startHelm('helm-missing-model', {
      env: { ZELVORANT_OLLAMA_HOST: `http://127.0.0.1:${port}`, ZELVORANT_OLLAMA_MODEL: missing },
    });
    const second = await browser.context.newPage();
    try {
      await second.goto(other.bridgeURL);
      await waitHash(second, '#/dashboard');
      // A page of another address has its own storage: the consent is asked again there.
      const dialog = second.getByRole('dialog', { name: 'EU AI consent' });
      await dialog.waitFor({ timeout: kStepTimeoutMs });
      await dialog.getByRole('button', { name: 'I Agree' }).click();
      await second.getByTestId('mining-button').click();
      const panel = second.getByRole('region', { name: 'AI model needed' });
      await panel.waitFor({ timeout: kStepTimeoutMs });
      const banner = second.getByTestId('problem-banner');
      await banner.waitFor({ timeout: kStepTimeoutMs });
      assert.match(await textOf(banner), /^Cannot start mining/);
      await waitFor('the Error chip', async () => (await textOf(second.getByTestId('mining-pill'))) === 'Mining state: Error');
      await shootChip(second, 'error');
      await banner.screenshot({ path: path.join(ensureArtifactsDir(), 'banner-cannot-start.png') });
      await auditScreen(second, 'overview, error banner and model download');
      assert.equal(await second.getByText(/ollama pull/).count(), 0, 'no command line to run');
      await panel.getByRole('button', { name: 'Download model' }).click();
      await panel.getByTestId('download-speed').waitFor({ timeout: kStepTimeoutMs });
      assert.match(await textOf(panel.getByTestId('download-size')), /^\d+(\.\d)? [KMG]?B of \d+(\.\d)? [KMG]?B$/);
      assert.match(await textOf(panel.getByTestId('download-time-left')), / left$/);
      await panel.getByRole('button', { name: 'Cancel' }).click();
      await panel.getByText('Download cancelled. You can start it again at any time.').waitFor({ timeout: kStepTimeoutMs });
      const tags = await httpJSON('GET', `http://127.0.0.1:${port}/api/tags`);
      assert.ok(!(tags.json.models ?? []).some((m) => m.name === missing), `not stored: ${tags.text}`);
      assert.equal(await textOf(second.getByTestId('mining-pill')), 'Mining state: Error');
    } finally {
      await second.close();
      await other.stop();
      await slow.stop();
    }
  });

  step('a broken engine: each repair step shows, Cancel stops it, Try again runs again, advice fits the platform', async () => {
    // No engine beside the client (Ollama is there: without it the screen only says where to get
    // it), and an Ollama address that takes connections and never answers.
    const bare = path.join(sys.root, 'bare-bundle');
    fs.mkdirSync(bare, { recursive: true });
    fs.copyFileSync(path.join(sys.bundle, 'zelvorant-helm'), path.join(bare, 'zelvorant-helm'));
    fs.chmodSync(path.join(bare, 'zelvorant-helm'), 0o755);
    fs.mkdirSync(path.join(bare, 'engine'), { recursive: true });
    fs.copyFileSync(path.join(sys.bundle, 'engine', 'ollama'), path.join(bare, 'engine', 'ollama'));
    fs.chmodSync(path.join(bare, 'engine', 'ollama'), 0o755);
    const sockets = new Set();
    const silent = net.createServer((s) => sockets.add(s));
    await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
    const silentPort = silent.address().port;
    const freshHome = path.join(sys.root, 'fresh-home');
    fs.mkdirSync(freshHome, { recursive: true });
    const broken = await sys.startHelm('helm-broken-engine', {
      bundle: bare,
      env: {
        HOME: freshHome,
        XDG_CONFIG_HOME: path.join(freshHome, '.config'),
        ZELVORANT_OLLAMA_HOST: `http://127.0.0.1:${silentPort}`,
      },
    });
    const third = await browser.context.newPage();
    try {
      await third.goto(broken.bridgeURL);
      const overlay = third.getByRole('region', { name: kOverlay });
      await overlay.getByText('Verifying local inference engine…').waitFor({ timeout: kStepTimeoutMs });
      await overlay.getByRole('button', { name: 'Cancel' }).click();
      await overlay.getByText('Stopped. Nothing more runs until you try again.').waitFor({ timeout: kStepTimeoutMs });
      await overlay.getByRole('button', { name: 'Automatically Repair & Restart AI Engine' }).waitFor();
      // The engine's own last lines (the engine of this system writes its server's log there).
      await overlay.getByRole('region', { name: 'Last lines of the engine log' }).waitFor({ timeout: kStepTimeoutMs });
      await auditScreen(third, 'launch, repair offered');

      // Nobody at the address now: the automatic repair runs its steps and fails without an engine.
      await new Promise((resolve) => {
        for (const s of sockets) s.destroy();
        silent.close(resolve);
      });
      await overlay.getByRole('button', { name: 'Try again' }).click();
      const error = /HELM could not start the local AI engine yet/;
      await overlay.getByText(error).waitFor({ timeout: kStepTimeoutMs });
      const said = await textOf(overlay.getByText(error));
      assert.ok(!said.includes('Windows'), `advice for this platform only: ${said}`);
      const steps = await overlay.getByRole('list', { name: 'Repair steps' }).getByRole('listitem').allTextContents();
      for (const attempt of ['Setting up your local AI engine automatically…', 'Finishing AI engine setup — this may take a minute…', 'Almost ready — restarting your AI engine…']) {
        assert.ok(steps.includes(attempt), `steps: ${JSON.stringify(steps)}`);
      }
      assert.ok(await overlay.getByRole('button', { name: 'Try again' }).isEnabled());
    } finally {
      await third.close();
      await broken.stop();
      silent.close();
    }
  });

  step('the bridge refuses requests without its token or from another origin, and calls nothing', async () => {
    const base = helm.bridgeBase;
    const cases = [
      { name: 'call without token', method: 'POST', path: '/__zv/call/Logout', headers: {} },
      { name: 'call with a wrong token', method: 'POST', path: '/__zv/call/Logout', headers: { 'X-ZV-Token': 'x' + helm.token } },
      { name: 'call from another origin', method: 'POST', path: '/__zv/call/Logout', headers: { 'X-ZV-Token': helm.token, Origin: 'http://evil.example' } },
      { name: 'page without token', method: 'GET', path: '/', headers: {} },
      { name: 'page with a wrong token', method: 'GET', path: '/?token=nope', headers: {} },
      { name: 'events without token', method: 'GET', path: '/__zv/events', headers: {} },
    ];
    for (const c of cases) {
      const res = await fetch(base + c.path, {
        method: c.method,
        headers: c.headers,
        body: c.method === 'POST' ? '[]' : undefined,
        signal: AbortSignal.timeout(10_000),
      });
      assert.equal(res.status, 403, c.name);
      await res.body?.cancel();
    }
    assert.equal((await sys.call(helm, 'Session')).loggedIn, true, 'no refused Logout ran');
    assert.equal(await page.getByTestId('mining-button').count(), 1);
  });

  // A hostile neighbour speaks raw HTTP: fetch would not let it send a foreign Host or a trickle.
  function rawExchange(port, head, { body = null, bodyBytes = 0 } = {}) {
    return new Promise((resolve) => {
      const sock = net.connect(port, '127.0.0.1');
      let answer = '';
      let sent = 0;
      const done = () => resolve({ answer, sent });
      sock.on('data', (d) => { answer += d.toString('latin1'); });
      sock.on('error', done);
      sock.on('close', done);
      sock.setTimeout(kStepTimeoutMs, () => sock.destroy());
      sock.write(head);
      if (body !== null) sock.write(body);
      // Pushes bodyBytes as fast as the server takes them, stopping when it has refused.
      const chunk = Buffer.alloc(1 << 20, 0x5b);
      const push = () => {
        while (sent < bodyBytes) {
          sent += chunk.length;
          if (!sock.write(chunk)) return sock.once('drain', push);
        }
      };
      if (bodyBytes > 0) push();
    });
  }

  function peakRSSKiB(pid) {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    return Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]);
  }

  step('a hostile neighbour is refused on the request head: token, Host, Origin, type, size, cookie', async () => {
    const port = Number(new URL(helm.bridgeBase).port);
    const host = `Host: 127.0.0.1:${port}\r\n`;
    const token = `X-ZV-Token: ${helm.token}\r\n`;
    const json = 'Content-Type: application/json\r\n';
    const call = 'POST /__zv/call/Logout HTTP/1.1\r\n';
    const huge = 'Content-Length: 314572800\r\n\r\n';
    const cases = [
      { name: 'no token', head: call + host + json + 'Content-Length: 2\r\n\r\n', body: '[]', status: 403 },
      { name: 'wrong token', head: call + host + json + `X-ZV-Token: x${helm.token.slice(1)}\r\nContent-Length: 2\r\n\r\n`, body: '[]', status: 403 },
      { name: 'foreign Host (DNS rebinding)', head: call + `Host: rebound.example:${port}\r\n` + token + json + 'Content-Length: 2\r\n\r\n', body: '[]', status: 421 },
      { name: 'foreign Host for an asset', head: `GET /index.html HTTP/1.1\r\nHost: rebound.example:${port}\r\n\r\n`, status: 421 },
      { name: 'foreign Origin', head: call + host + token + json + 'Origin: http://evil.example\r\nContent-Length: 2\r\n\r\n', body: '[]', status: 403 },
      { name: 'text/plain without preflight', head: call + host + token + 'Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n', body: '[]', status: 415 },
      { name: 'cookie for another port', head: `GET / HTTP/1.1\r\n${host}Cookie: zv_token_${port + 1}=${helm.token}\r\n\r\n`, status: 403 },
      { name: 'huge body without token', head: call + host + json + huge, bodyBytes: 300 << 20, status: 403, peak: true },
      { name: 'huge body with the token', head: call + host + token + json + huge, bodyBytes: 300 << 20, status: 413, peak: true },
    ];
    for (const c of cases) {
      const before = peakRSSKiB(helm.pid);
      const { answer, sent } = await rawExchange(port, c.head, c);
      assert.match(answer, new RegExp(`^HTTP/1\\.1 ${c.status} `), `${c.name}: ${answer.slice(0, 200)}`);
      if (c.peak) {
        // Loosely: the client's peak memory grows by nothing near the body it was offered.
        const grown = peakRSSKiB(helm.pid) - before;
        assert.ok(grown < 32 * 1024, `${c.name}: peak grew ${grown} KiB (${sent} bytes offered)`);
      }
    }
    assert.equal((await sys.call(helm, 'Session')).loggedIn, true, 'no refused Logout ran');
  });

  step('a trickling neighbour is cut off and never holds up the page\'s calls', async () => {
    const port = Number(new URL(helm.bridgeBase).port);
    // More tricklers than a small thread pool would have: each sends the start of a head, then nothing.
    const tricklers = [];
    for (let i = 0; i < 12; i++) {
      tricklers.push(rawExchange(port, 'POST /__zv/call/Logout HTTP/1.1\r\nHost: 127.0.0.1:'));
    }
    const body = rawExchange(port, `POST /__zv/call/Logout HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nX-ZV-Token: ${helm.token}\r\n` +
      'Content-Type: application/json\r\nContent-Length: 100\r\n\r\n["');
    tricklers.push(body);
    assert.equal((await sys.call(helm, 'Session')).loggedIn, true, 'the page\'s call is answered meanwhile');
    for (const { answer } of await Promise.all(tricklers)) assert.match(answer, /^HTTP\/1\.1 408 /);
    assert.equal((await sys.call(helm, 'Session')).loggedIn, true, 'no trickled Logout ran');
  });

  step('events missed while the stream was away are replayed from Last-Event-ID', async () => {
    // Every event carries an id; a reconnect with the last one seen replays what followed.
    const first = await fetch(`${helm.bridgeBase}/__zv/events?token=${helm.token}`, { signal: AbortSignal.timeout(kStepTimeoutMs) });
    const reader = first.body.getReader();
    await sys.call(helm, 'StartMining');  // mining:update events follow
    let text = '';
    while (!/id: \S+\n/.test(text)) text += new TextDecoder().decode((await reader.read()).value);
    const lastId = /id: (\S+)\n/.exec(text)[1];
    await reader.cancel();
    await sys.call(helm, 'StopMining');  // more of them, while this stream is away
    const resumed = await fetch(`${helm.bridgeBase}/__zv/events?token=${helm.token}`, {
      headers: { 'Last-Event-ID': lastId }, signal: AbortSignal.timeout(kStepTimeoutMs),
    });
    const r2 = resumed.body.getReader();
    let replay = '';
    while (!/data: /.test(replay)) replay += new TextDecoder().decode((await r2.read()).value);
    await r2.cancel();
    const ids = [...replay.matchAll(/id: (\S+)-(\d+)/g)];
    assert.ok(ids.length >= 1, replay);
    assert.equal(ids[0][1], lastId.split('-')[0]);
    assert.equal(Number(ids[0][2]), Number(lastId.split('-')[1]) + 1, `the next event after ${lastId}: ${replay}`);
    const stale = await fetch(`${helm.bridgeBase}/__zv/events?token=${helm.token}`, {
      headers: { 'Last-Event-ID': 'feedbeef-1' }, signal: AbortSignal.timeout(kStepTimeoutMs),
    });
    const r3 = stale.body.getReader();
    const head = new TextDecoder().decode((await r3.read()).value);
    await r3.cancel();
    assert.match(head, /^event: reload\n/);
  });

  step('stopping the client leaves none of its processes behind', async () => {
    await browser.close();
    browser = null;
    const { forced } = await helm.stop();
    assert.equal(forced, false, 'SIGTERM was enough');
    assert.deepEqual(sys.strays([sys.devmaster, sys.engine]), []);
  });
});
