// The Activity view and the reason line over the browser bridge of a client with no display: a
// result the Master Node refuses shows in the Activity view with the Master Node's own words, the
// receipts agree with the devmaster's record, and a paused node says why with a button to the
// settings (`artifacts/activity.png`, `artifacts/reason-line.png`).

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe } from 'node:test';
import { launchBrowser } from './lib/browser.mjs';
import {
  System,
  digits,
  ensureArtifactsDir,
  httpJSON,
  kStepTimeoutMs,
  recordPageLog,
  stepsWithEvidence,
  waitFor,
} from './lib/system.mjs';

describe('activity and the reason line', () => {
  const email = `ada.activity.${Date.now()}@example.com`;
  const password = 'activity and reasons 7';
  const refusal = 'output failed the quality check';
  let sys;
  let helm;
  let browser;
  let page;
  const pageLog = [];

  const step = stepsWithEvidence('activity', () => ({ sys, page, pageLog }));
  const faults = async (patch) => {
    const res = await httpJSON('POST', `${sys.httpBase}/_dev/faults`, patch);
    assert.equal(res.status, 200, res.text);
  };
  const nav = (name) => page.getByRole('navigation', { name: 'Dashboard sections' }).getByRole('link', { name });
  const button = () => page.getByTestId('mining-button');

  before(async () => {
    sys = new System('activity');
    await sys.start();
    await sys.registerAccount(email, password);
  });

  after(async () => {
    await browser?.close();
    await sys?.stop({ keepLogs: step.failed() });
  });

  step('signs in over the browser bridge', async () => {
    helm = await sys.startHelm('helm');
    browser = await launchBrowser({ timezoneId: 'America/New_York', locale: 'en-US' });
    page = browser.context.pages()[0] ?? (await browser.context.newPage());
    recordPageLog(page, pageLog);
    await page.goto(helm.bridgeURL);
    await page.getByRole('link', { name: 'Sign in', exact: true }).click();
    await page.getByLabel('Email', { exact: true }).fill(email);
    await page.getByLabel('Password', { exact: true }).fill(password);
    await page.getByRole('button', { name: 'Sign In to Helm' }).click();
    await button().waitFor({ timeout: kStepTimeoutMs });
    // No tasks taken on battery or by the schedule of an earlier run.
    await sys.call(helm, 'SetMiningSettings', { pause_on_battery: false, only_when_idle: false, schedule: '' });
  });

  step('a refused result, then a credited one', async () => {
    await faults({ reject_results: true, reject_message: refusal });
    await waitFor('the Start mining button', async () => (await button().textContent())?.trim() === 'Start mining');
    await button().click();
    await waitFor('a refusal at the master', async () =>
      (await sys.devState()).results.some((r) => !r.accepted && r.account_email === email));
    await faults({ reject_results: false });
    await waitFor('tokens to be counted', async () => digits(await page.getByTestId('total-tokens').textContent()) > 0);
    await waitFor('the Stop button', async () => (await button().textContent())?.trim().startsWith('Stop'));
    await button().click();
    await waitFor('mining to stop', async () => (await button().textContent())?.trim() === 'Start mining');
  });

  step('the receipts agree with the master, and the Activity view shows the refusal in its words', async () => {
    const results = (await sys.devState()).results.filter((r) => r.account_email === email);
    const own = await sys.call(helm, 'GetReceipts', '30');
    const refused = own.receipts.filter((r) => r.state === 'refused');
    const credited = own.receipts.filter((r) => r.state === 'credited' || r.state === 'already_credited');
    assert.equal(refused.length, results.filter((r) => !r.accepted).length);
    assert.equal(credited.length, results.filter((r) => r.accepted).length);
    for (const r of refused) assert.equal(r.reason, refusal);
    assert.equal(own.summary.credited, own.tasksCompleted);

    await nav('Activity').click();
    const table = page.getByTestId('activity-table');
    await table.waitFor();
    await page.getByTestId('activity-filter').selectOption('refused');
    const rows = table.locator('tbody tr');
    await waitFor('only refused rows', async () => (await rows.count()) === refused.length);
    assert.match(await rows.first().textContent(), new RegExp(`The Master Node refused the result: “${refusal}”`));
    await page.getByTestId('activity-filter').selectOption('');
    await page.getByTestId('activity-reconcile').getByText(/Master Node counts \d+ tasks for this node/).waitFor();
    await page.screenshot({ path: path.join(ensureArtifactsDir(), 'activity.png'), fullPage: true });
  });

  step('a paused node says why, with a button to the settings', async () => {
    // A whole-day window three days from now: today is outside it.
    const days = ['sun', 'mon', 'tue', 'wed', 'thu', 'fri', 'sat'];
    const later = days[(new Date().getDay() + 3) % 7];
    await sys.call(helm, 'SetMiningSettings', { schedule: `${later} 00:00-24:00` });
    await nav('Overview').click();
    await button().click();
    const line = page.getByTestId('why-line');
    await waitFor('the reason line', async () => (await line.getAttribute('data-code').catch(() => null)) === 'paused_schedule');
    assert.match(await line.textContent(), /Paused outside the hours your schedule allows\./);
    // The start's paced labels end first: the screenshot shows the button as it stays.
    await waitFor('the start to settle', async () => (await button().textContent())?.trim() === 'Stop mining');
    await page.screenshot({ path: path.join(ensureArtifactsDir(), 'reason-line.png'), fullPage: true });
    await line.getByRole('button', { name: 'Open settings' }).click();
    await page.getByTestId('mining-settings').waitFor();
    await sys.call(helm, 'SetMiningSettings', { schedule: '' });
    await sys.call(helm, 'StopMining');
  });

  step('stopping the client leaves none of its processes behind', async () => {
    await browser.close();
    browser = null;
    const { forced } = await helm.stop();
    assert.equal(forced, false, 'SIGTERM was enough');
    assert.deepEqual(sys.strays([sys.devmaster, sys.engine]), []);
  });
});
