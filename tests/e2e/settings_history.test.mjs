// Mining settings and history in the interface, over the browser bridge of a client with no
// display: the policy set in the "Mining settings" panel (a bad schedule window named before
// anything is saved) and read back from the client, then a mined task seen in the history card's
// totals and bars, the same figures as the client's own history and the devmaster's credited
// results.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe } from 'node:test';
import { auditScreen } from './lib/audit.mjs';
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

    await auditScreen(page, 'mining settings, field error');

    // Every day, all day: the task below still runs. Set from the keyboard alone.
    await schedule.fill('');
    await schedule.focus();
    await page.keyboard.type('mon-sun 00:00-24:00');
    const idle = settingsPanel().getByRole('switch', { name: /Only when idle/ });
    // Idle minutes count only while "Only when idle" is on.
    if (!(await idle.isChecked())) {
      await idle.focus();
      await page.keyboard.press('Space');
    }
    await settingsPanel().getByRole('spinbutton', { name: 'Idle minutes' }).fill('10');
    await idle.focus();
    await page.keyboard.press('Space');
    const battery = settingsPanel().getByRole('switch', { name: /Pause on battery/ });
    if (await battery.isChecked()) {
      await battery.focus();
      await page.keyboard.press('Space');
    }
    await save.focus();
    await page.keyboard.press('Enter');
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
    await auditScreen(page, 'mining settings');
  });

  step('the history card, in its own place in the navigation, starts empty', async () => {
    await nav('History').click();
    await historyCard().getByTestId('chart-hourly').waitFor();
    assert.equal(digits(await page.getByTestId('history-tokens').textContent()), 0);
    assert.equal(await historyCard().getByText('No tokens yet.', { exact: true }).count(), 2);
    await auditScreen(page, 'history, empty');
  });

  step('a mined task shows in the history chart with its tokens', async () => {
    await nav('Overview').click();
    const button = page.getByTestId('mining-button');
    await waitFor('the Start mining button', async () => (await button.textContent())?.trim() === 'Start mining');
    await button.click();
    await waitFor('tokens to be counted', async () => digits(await page.getByTestId('total-tokens').textContent()) > 0);
    await waitFor('the Stop button', async () => (await button.textContent())?.trim().startsWith('Stop'));
    await button.click();
    await waitFor('mining to stop', async () => (await button.textContent())?.trim() === 'Start mining');

    const credited = (await sys.devState()).results.filter((r) => r.accepted && r.account_email === email);
    assert.ok(credited.length >= 1, 'a result credited to the account');
    const tokens = credited.reduce((n, r) => n + r.prompt_tokens + r.completion_tokens, 0);

    const own = await sys.call(helm, 'GetMiningHistory', '30');
    assert.equal(own.total.tasks, credited.length);
    assert.equal(own.total.tokens, tokens);
    assert.equal(own.last24h.tokens, tokens);

    await nav('History').click();
    await waitFor('the card to show the tokens', async () => digits(await page.getByTestId('history-tokens').textContent()) === tokens);
    assert.equal(digits(await page.getByTestId('history-tasks').textContent()), credited.length);
    const heights = async (testId) =>
      historyCard().getByTestId(testId).locator('rect').evaluateAll((rs) => rs.map((r) => Number(r.getAttribute('height'))));
    const hourly = await heights('chart-hourly');
    const daily = await heights('chart-daily');
    assert.equal(hourly.length, 24);
    assert.equal(daily.length, 30);
    // All of it in the last bars (two, should the mining have crossed an hour or midnight).
    assert.deepEqual(hourly.slice(0, 22).filter((h) => h > 0), []);
    assert.deepEqual(daily.slice(0, 28).filter((h) => h > 0), []);
    assert.ok(hourly[22] + hourly[23] > 0 && daily[28] + daily[29] > 0, `bars: ${hourly} / ${daily}`);
    // A rate only over a compute time long enough to measure one.
    const rate = (await page.getByTestId('history-rate').textContent())?.trim();
    if (own.total.computeMs >= 5000) assert.ok(Number(rate) > 0, `tokens per second: ${rate}`);
    else assert.equal(rate, '—', `no rate over ${own.total.computeMs} ms`);
    // The bars in words for screen readers.
    assert.match(await historyCard().getByTestId('chart-hourly-summary').textContent(), /tokens in all; the most, /);
    assert.equal(await historyCard().getByText('No tokens yet.', { exact: true }).count(), 0);
    await auditScreen(page, 'history');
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
