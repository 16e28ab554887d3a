// Browser mode of zelvorant-helm (`--browser`), as on a Mac without the native window: the client
// hands its address to the system browser through the opener on PATH (a stand-in xdg-open that
// records it), the page loads from that address, signs in, mines one task and quits the client
// from the interface; a second client ends on SIGINT.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { auditScreen } from './lib/audit.mjs';
import { launchBrowser } from './lib/browser.mjs';
import { System, digits, openerPageTarget, kStartTimeoutMs, kStepTimeoutMs, recordPageLog, stepsWithEvidence, waitFor } from './lib/system.mjs';

describe('browser mode', () => {
  const email = `grace.${Date.now()}@example.com`;
  const password = 'browser mode 42';
  let sys;
  let browser;
  let page;
  const pageLog = [];
  let recordFile;
  let openerDir;

  // A stand-in for the system's opener: records the address it is given, starts nothing.
  function installOpener() {
    openerDir = path.join(sys.root, 'opener');
    recordFile = path.join(sys.root, 'xdg-open.txt');
    fs.mkdirSync(openerDir, { recursive: true });
    fs.writeFileSync(path.join(openerDir, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${recordFile}'\n`, { mode: 0o755 });
  }

  function recorded() {
    return fs.existsSync(recordFile) ? fs.readFileSync(recordFile, 'utf8').split('\n').filter(Boolean) : [];
  }

  function startBrowserMode(name) {
    return sys.spawn(name, path.join(sys.bundle, 'zelvorant-helm'), ['--browser'],
      sys.helmEnv({ PATH: `${openerDir}:${process.env.PATH}` }));
  }

  const step = stepsWithEvidence('browser-mode', () => ({ sys, page, pageLog }));

  before(async () => {
    sys = new System('browser-mode');
    await sys.start();
    installOpener();
    await sys.registerAccount(email, password);
  });

  after(async () => {
    await browser?.close();
    await sys?.stop({ keepLogs: step.failed() });
  });

  let helm;
  let url;

  let pageFile;

  step('the client opens the system browser once, through a page file only the user reads', async () => {
    helm = startBrowserMode('helm-browser');
    const args = await waitFor('the opener to be called', () => (recorded().length > 0 ? recorded() : null),
      { timeoutMs: kStartTimeoutMs });
    assert.equal(args.length, 1, `one argument, nothing else: ${JSON.stringify(args)}`);
    // Any local user reads arguments with ps: the token must not be among them.
    pageFile = args[0];
    assert.ok(path.isAbsolute(pageFile), pageFile);
    assert.doesNotMatch(pageFile, /token|[0-9a-f]{32}/);
    assert.equal(fs.statSync(pageFile).mode & 0o777, 0o600);
    url = new URL(openerPageTarget(pageFile));
    assert.equal(url.protocol, 'http:');
    assert.equal(url.hostname, '127.0.0.1');
    const token = url.searchParams.get('token') ?? '';
    assert.match(token, /^[0-9a-f]{32}$/);
    assert.ok(!helm.out.includes(token), 'the token is in no line the client printed');
    assert.equal(helm.exitInfo, null);
  });

  step('the page loads from that address, drops the token from it and survives a reload', async () => {
    browser = await launchBrowser({ timezoneId: 'America/New_York', locale: 'en-US' });
    page = browser.context.pages()[0] ?? (await browser.context.newPage());
    recordPageLog(page, pageLog);
    await page.goto(url.href);
    await page.getByRole('heading', { name: 'Create your account' }).waitFor({ timeout: kStepTimeoutMs });
    assert.equal(new URL(page.url()).searchParams.get('token'), null, `address now: ${page.url()}`);
    // The browser came through: the page file with the token is gone.
    await waitFor('the page file to be removed', () => !fs.existsSync(pageFile));
    // The cookie, not the address, carries the token from here on.
    await page.reload();
    await page.getByRole('heading', { name: 'Create your account' }).waitFor({ timeout: kStepTimeoutMs });
    assert.equal(await page.evaluate(() => typeof window.go?.main?.App?.Session), 'function');
    // The Quit control stands at the end of the page: never the first tab stop, never over a value.
    await page.keyboard.press('Tab');
    assert.notEqual(await page.evaluate(() => document.activeElement?.textContent), 'Quit ZELVORANT HELM');
    await auditScreen(page, 'sign-up, browser mode with Quit');
  });

  step('signs in and mines one task', async () => {
    await page.getByRole('link', { name: 'Sign in', exact: true }).click();
    // The sign-up form has fields of the same names: fill only once the sign-in form replaced it.
    await page.getByRole('heading', { name: 'Sign in', exact: true }).waitFor({ timeout: kStepTimeoutMs });
    await page.getByLabel('Email', { exact: true }).fill(email);
    await page.getByLabel('Password', { exact: true }).fill(password);
    await page.getByRole('button', { name: 'Sign In to Helm' }).click();
    const button = page.getByTestId('mining-button');
    await button.waitFor({ timeout: kStepTimeoutMs });
    await waitFor('the Start mining button', async () => (await button.textContent())?.trim() === 'Start mining');
    await button.click();
    // The token count arrives as an event over the bridge's event stream.
    await waitFor('tokens to be counted', async () => digits(await page.getByTestId('total-tokens').textContent()) > 0);
    const mine = (await sys.devState()).results.filter((r) => r.accepted && r.account_email === email);
    assert.ok(mine.length >= 1, 'a result credited to the account');
  });

  step('a sign-out, a sign-in and a mining start made through the bridge show in the page at once', async () => {
    // Another front end of the same client: plain calls to its bridge, as a second page makes them.
    const other = { bridgeBase: url.origin, token: url.searchParams.get('token') };
    const onDashboard = () => new URL(page.url()).hash.startsWith('#/dashboard');
    await sys.call(other, 'StopMining');
    await sys.call(other, 'Logout');
    await waitFor('the page to leave the dashboard', () => !onDashboard());
    await page.getByLabel('Password', { exact: true }).waitFor({ timeout: kStepTimeoutMs });
    await sys.call(other, 'Login', email, password);
    await waitFor('the page to show the dashboard', () => onDashboard());
    const button = page.getByTestId('mining-button');
    await waitFor('the Start mining button', async () => (await button.textContent())?.trim() === 'Start mining');
    await sys.call(other, 'StartMining');
    await waitFor('the page to show mining', async () => (await page.getByTestId('mining-pill').getAttribute('data-state')) === 'mining');
    assert.equal((await button.textContent())?.trim(), 'Stop mining');
  });

  step('quitting from the interface ends the client and everything it started', async () => {
    await page.evaluate(() => window.runtime.Quit());
    const info = await waitFor('the client to exit', () => helm.exitInfo, { timeoutMs: kStepTimeoutMs });
    assert.deepEqual(info, { code: 0, signal: null });
    assert.deepEqual(sys.strays([sys.devmaster, sys.engine]), []);
    assert.equal(recorded().length, 1, 'the browser was opened once');
  });

  step('SIGINT ends a client in browser mode as well', async () => {
    const second = startBrowserMode('helm-browser-2');
    await waitFor('the second client to open the browser', () => recorded().length === 2, { timeoutMs: kStartTimeoutMs });
    process.kill(second.pid, 'SIGINT');
    const info = await waitFor('the second client to exit', () => second.exitInfo, { timeoutMs: kStepTimeoutMs });
    assert.deepEqual(info, { code: 0, signal: null });
  });
});
