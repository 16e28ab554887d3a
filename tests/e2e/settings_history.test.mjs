// Mining settings and history in the interface, over the browser bridge of a client with no
// display: the policy set in the "Mining settings" panel (a bad schedule window named before
// anything is saved) and read back from the client, then a mined task seen in the history card's
// totals and bars, the same figures as the client's own history and the devmaster's credited
// results.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe } from 'node:test';
import { launchBrowser } from './lib/browser.mjs';
import { System, digits, ensureArtifactsDir, kStepTimeoutMs, recordPageLog, stepsWithEvidence, waitFor } from './lib/system.mjs';

describe('mining settings and history', () => {
  const email = `ada.${Date.now()}@example.com`;
  const password = 'settings and history 7';
  let sys;
  let helm;
  let browser;
  let page;
  const pageLog = [];

  const step = stepsWithEvidence('settings-history', () => ({ sys, page, pageLog }));

  before(async () => {
    sys = new System('settings-history');
    await sys.start();
    await sys.registerAccount(email, password);
  });

  after(async () => {
    await browser?.close();
    await sys?.stop({ keepLogs: step.failed() });
  });

  const nav = (name) => page.getByRole('navigation', { name: 'Dashboard sections' }).getByRole('link', { name });
  const settingsPanel = () => page.getByTestId('mining-settings');
  const historyCard = () => page.getByTestId('history-card');

  step('signs in over the browser bridge', async () => {
    helm = await sys.startHelm('helm');
    // Outside the EU: no consent dialog in the way.
    browser = await launchBrowser({ timezoneId: 'America/New_York', locale: 'en-US' });
    page = browser.context.pages()[0] ?? (await browser.context.newPage());
    recordPageLog(page, pageLog);
    await page.goto(helm.bridgeURL);
    await page.getByRole('link', { name: 'Sign in', exact: true }).click();
    await page.getByLabel('Email', { exact: true }).fill(email);
    await page.getByLabel('Password', { exact: true }).fill(password);
    await page.getByRole('button', { name: 'Sign In to Helm' }).click();
    await page.getByTestId('mining-button').waitFor({ timeout: kStepTimeoutMs });
  });

  step('the Mining settings panel names a bad window and sets the policy', async () => {
    await nav('Mining settings').click();
    await settingsPanel().getByRole('heading', { name: 'Mining settings' }).waitFor();
    const served = await page.evaluate(() => typeof window.go?.main?.App?.GetMiningSettings === 'function');
    if (!served) {
      // A client without the settings methods: the panel says so instead of showing a form.
      await settingsPanel().getByRole('alert').filter({ hasText: 'Mining settings are not available: ' }).waitFor();
      assert.equal(await settingsPanel().getByRole('button', { name: 'Save settings' }).count(), 0);
      return;
    }
    const schedule = settingsPanel().getByRole('textbox', { name: 'Schedule' });
    const save = settingsPanel().getByRole('button', { name: 'Save settings' });
    await schedule.fill('mon-fri 22:00-07:00, sat 7pm-9pm');
    await settingsPanel().getByRole('alert').filter({ hasText: 'schedule window "sat 7pm-9pm" is not valid' }).waitFor();
    assert.equal(await save.isDisabled(), true);

    // Every day, all day: the task below still runs.
    await schedule.fill('mon-sun 00:00-24:00');
    await settingsPanel().getByRole('spinbutton', { name: 'Idle minutes' }).fill('10');
    const battery = settingsPanel().getByRole('switch', { name: /Pause on battery/ });
    if (await battery.isChecked()) await battery.click();
    const idle = settingsPanel().getByRole('switch', { name: /Only when idle/ });
    if (await idle.isChecked()) await idle.click();
    await save.click();
    await settingsPanel().getByRole('status').filter({ hasText: 'Settings saved.' }).waitFor();
    assert.deepEqual(await sys.call(helm, 'GetMiningSettings'), {
      only_when_idle: false,
      idle_minutes: 10,
      pause_on_battery: false,
      schedule: 'mon-sun 00:00-24:00',
      max_temperature_c: null,
    });
    // A reload shows what the client keeps.
    await page.reload();
    await settingsPanel().getByRole('textbox', { name: 'Schedule' }).waitFor();
    assert.equal(await settingsPanel().getByRole('textbox', { name: 'Schedule' }).inputValue(), 'mon-sun 00:00-24:00');
    assert.equal(await settingsPanel().getByRole('spinbutton', { name: 'Idle minutes' }).inputValue(), '10');
  });

  step('the history card starts empty', async () => {
    await historyCard().getByRole('img', { name: 'Tokens per hour, last 24 hours' }).waitFor();
    assert.equal(digits(await page.getByTestId('history-tokens').textContent()), 0);
    assert.equal(await historyCard().getByText('No tokens yet.').count(), 2);
  });

  step('a mined task shows in the history chart with its tokens', async () => {
    await nav('Overview').click();
    const button = page.getByTestId('mining-button');
    await waitFor('the Start Mining button', async () => (await button.textContent())?.trim() === 'Start Mining');
    await button.click();
    await waitFor('tokens to be counted', async () => digits(await page.getByTestId('total-tokens').textContent()) > 0);
    await waitFor('the Stop button', async () => (await button.textContent())?.trim().startsWith('Stop'));
    await button.click();
    await waitFor('mining to stop', async () => (await button.textContent())?.trim() === 'Start Mining');

    const credited = (await sys.devState()).results.filter((r) => r.accepted && r.account_email === email);
    assert.ok(credited.length >= 1, 'a result credited to the account');
    const tokens = credited.reduce((n, r) => n + r.prompt_tokens + r.completion_tokens, 0);

    const own = await sys.call(helm, 'GetMiningHistory', '30');
    assert.equal(own.total.tasks, credited.length);
    assert.equal(own.total.tokens, tokens);
    assert.equal(own.last24h.tokens, tokens);

    await nav('Mining settings').click();
    await waitFor('the card to show the tokens', async () => digits(await page.getByTestId('history-tokens').textContent()) === tokens);
    assert.equal(digits(await page.getByTestId('history-tasks').textContent()), credited.length);
    const heights = async (name) =>
      historyCard().getByRole('img', { name }).locator('rect').evaluateAll((rs) => rs.map((r) => Number(r.getAttribute('height'))));
    const hourly = await heights('Tokens per hour, last 24 hours');
    const daily = await heights('Tokens per day, last 30 days');
    assert.equal(hourly.length, 24);
    assert.equal(daily.length, 30);
    // All of it in the last bars (two, should the mining have crossed an hour or midnight).
    assert.deepEqual(hourly.slice(0, 22).filter((h) => h > 0), []);
    assert.deepEqual(daily.slice(0, 28).filter((h) => h > 0), []);
    assert.ok(hourly[22] + hourly[23] > 0 && daily[28] + daily[29] > 0, `bars: ${hourly} / ${daily}`);
    assert.ok(Number(await page.getByTestId('history-rate').textContent()) > 0, 'tokens per second');
    assert.equal(await historyCard().getByText('No tokens yet.').count(), 0);
    await page.screenshot({ path: path.join(ensureArtifactsDir(), 'settings-history.png'), fullPage: true });
  });

  step('stopping the client leaves none of its processes behind', async () => {
    await browser.close();
    browser = null;
    const { forced } = await helm.stop();
    assert.equal(forced, false, 'SIGTERM was enough');
    assert.deepEqual(sys.strays([sys.devmaster, sys.engine]), []);
  });
});
