import { fireEvent, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import type { MiningHistoryDTO, MiningSettingsDTO } from '../bridge';
import {
  defaultSettings,
  emptyHistory,
  flush,
  type Handler,
  idleStatus,
  installFakeBridge,
  signedIn,
  steadyTimeAndLocale,
} from '../test/fake_bridge';
import { currentRoute, renderApp } from '../test/render_app';
import { scheduleError } from './schedule';

beforeEach(() => steadyTimeAndLocale());

async function open(route: string, handlers: Record<string, Handler> = {}) {
  const fake = installFakeBridge({ Session: () => signedIn, ...handlers });
  renderApp(route);
  await flush();
  return fake;
}

function panel() {
  return within(screen.getByTestId('mining-settings'));
}

function historyWith(tokensPerHour: Array<[number, number]>, tokensPerDay: Array<[number, number]>): MiningHistoryDTO {
  const h = emptyHistory();
  for (const [i, tokens] of tokensPerHour) h.hourly[i] = { ...h.hourly[i], tokens, tasks: 1 };
  for (const [i, tokens] of tokensPerDay) h.daily[i] = { ...h.daily[i], tokens, tasks: 1 };
  h.last24h = { ...h.last24h, tokens: 1500, tasks: 2 };
  h.total = {
    tasks: 12,
    promptTokens: 4000,
    completionTokens: 8345,
    tokens: 12345,
    computeMs: 3_725_000,
    failures: 3,
    tokensPerSecond: 3.3,
  };
  return h;
}

describe('schedule check', () => {
  it.each([
    ['', ''],
    ['none', ''],
    ['mon-fri 22:00-07:00, sat-sun 00:00-24:00', ''],
    ['fri-mon 08:30-17:00', ''],
    ['09:00-17:00', ''],
    ['Mon 09:00-17:00', ''],
    ['mon-fri 25:00-07:00', 'schedule window "mon-fri 25:00-07:00" is not valid: times must be HH:MM-HH:MM, 00:00 to 24:00'],
    ['mon-fri 22:00-07:00, funday 01:00-02:00', 'schedule window "funday 01:00-02:00" is not valid: unknown day'],
    ['mon 10:00-10:00', 'schedule window "mon 10:00-10:00" is not valid: start and end are the same'],
    ['mon-fri', 'schedule window "mon-fri" is not valid: expected days and a time range'],
    ['mon 9:00-17:00', 'schedule window "mon 9:00-17:00" is not valid: times must be HH:MM-HH:MM, 00:00 to 24:00'],
    ['mon 24:00-02:00', 'schedule window "mon 24:00-02:00" is not valid: times must be HH:MM-HH:MM, 00:00 to 24:00'],
    ['mon 01:00-02:00,', 'schedule window "" is not valid: empty window'],
    ['mon tue 01:00-02:00', 'schedule window "mon tue 01:00-02:00" is not valid: expected days and a time range'],
  ])('%j', (text, want) => {
    const got = scheduleError(text);
    if (want === '') {
      expect(got).toBe('');
    } else {
      expect(got).toBe(`${want} (expected days and times like "mon-fri 22:00-07:00")`);
    }
  });
});

describe('mining settings panel', () => {
  it('is reachable from the dashboard navigation and shows the stored settings', async () => {
    await open('/dashboard', {
      GetMiningSettings: () => ({ ...defaultSettings, only_when_idle: true, idle_minutes: 15, schedule: 'sat-sun 00:00-24:00' }),
    });
    fireEvent.click(screen.getByRole('link', { name: 'Mining settings' }));
    await flush();
    expect(currentRoute()).toBe('/dashboard/mining');
    expect(panel().getByRole('switch', { name: /Only when idle/ })).toBeChecked();
    expect(panel().getByRole('switch', { name: /Pause on battery/ })).toBeChecked();
    expect(panel().getByRole('spinbutton', { name: 'Idle minutes' })).toHaveValue(15);
    expect(panel().getByRole('textbox', { name: 'Schedule' })).toHaveValue('sat-sun 00:00-24:00');
  });

  it('saves every setting at once and shows what was stored', async () => {
    const fake = await open('/dashboard/mining', {
      SetMiningSettings: (s: unknown) => ({ ...(s as MiningSettingsDTO), schedule: 'mon-fri 22:00-07:00' }),
    });
    fireEvent.click(panel().getByRole('switch', { name: /Only when idle/ }));
    fireEvent.click(panel().getByRole('switch', { name: /Pause on battery/ }));
    fireEvent.change(panel().getByRole('spinbutton', { name: 'Idle minutes' }), { target: { value: '120' } });
    fireEvent.change(panel().getByRole('textbox', { name: 'Schedule' }), { target: { value: ' Mon-Fri 22:00-07:00 ' } });
    fireEvent.click(panel().getByRole('button', { name: 'Save settings' }));
    await flush();
    expect(fake.callsOf('SetMiningSettings')).toEqual([
      [
        {
          only_when_idle: true,
          idle_minutes: 120,
          pause_on_battery: false,
          schedule: 'Mon-Fri 22:00-07:00',
          max_temperature_c: null,
        },
      ],
    ]);
    expect(panel().getByRole('status')).toHaveTextContent('Settings saved.');
    expect(panel().getByRole('textbox', { name: 'Schedule' })).toHaveValue('mon-fri 22:00-07:00');
  });

  it.each([
    ['minutes below the range', '0', '', 'Idle minutes must be a whole number from 1 to 120.'],
    ['minutes above the range', '121', '', 'Idle minutes must be a whole number from 1 to 120.'],
    ['minutes not whole', '2.5', '', 'Idle minutes must be a whole number from 1 to 120.'],
    ['a bad window', '5', 'mon-fri 22:00-07:00, sat 7pm-9pm', 'schedule window "sat 7pm-9pm" is not valid'],
  ])('names %s and saves nothing', async (_name, minutes, schedule, error) => {
    const fake = await open('/dashboard/mining');
    fireEvent.change(panel().getByRole('spinbutton', { name: 'Idle minutes' }), { target: { value: minutes } });
    fireEvent.change(panel().getByRole('textbox', { name: 'Schedule' }), { target: { value: schedule } });
    expect(panel().getByRole('alert')).toHaveTextContent(error);
    const save = panel().getByRole('button', { name: 'Save settings' });
    expect(save).toBeDisabled();
    fireEvent.click(save);
    await flush();
    expect(fake.callsOf('SetMiningSettings')).toEqual([]);
  });

  it("shows the back end's reason when it refuses the settings", async () => {
    await open('/dashboard/mining', {
      SetMiningSettings: () => {
        throw new Error('idle_minutes must be from 1 to 120');
      },
    });
    fireEvent.click(panel().getByRole('button', { name: 'Save settings' }));
    await flush();
    expect(panel().getByRole('alert')).toHaveTextContent('idle_minutes must be from 1 to 120');
    expect(panel().queryByText('Settings saved.')).not.toBeInTheDocument();
  });

  it('says so when the settings cannot be read', async () => {
    await open('/dashboard/mining', {
      GetMiningSettings: () => {
        throw new Error('unknown method "GetMiningSettings"');
      },
    });
    expect(panel().getByRole('alert')).toHaveTextContent(
      'Mining settings are not available: unknown method "GetMiningSettings"',
    );
  });
});

describe('paused row', () => {
  it('shows the reason on the overview only while paused', async () => {
    const fake = await open('/dashboard', {
      GetMiningStatus: () => ({ ...idleStatus, listening: true, paused: true, pausedReason: 'Paused — on battery' }),
    });
    expect(screen.getByTestId('paused-row')).toHaveTextContent('Paused — on battery');
    fake.emit('mining:update', { ...idleStatus, listening: true, paused: false, pausedReason: '' });
    await flush();
    expect(screen.queryByTestId('paused-row')).not.toBeInTheDocument();
    fake.emit('mining:update', { ...idleStatus, listening: true, paused: true, pausedReason: 'Paused until 22:00' });
    await flush();
    expect(screen.getByTestId('paused-row')).toHaveTextContent('Paused until 22:00');
    fireEvent.click(screen.getByRole('link', { name: 'Network' }));
    await flush();
    expect(screen.queryByTestId('paused-row')).not.toBeInTheDocument();
  });
});

describe('history card', () => {
  it('draws bars scaled to the largest bucket, with totals and tokens per second', async () => {
    const fake = await open('/dashboard/history', {
      GetMiningHistory: () => historyWith([[23, 1000], [22, 500]], [[29, 12000], [10, 345]]),
    });
    expect(fake.callsOf('GetMiningHistory')).toEqual([['30']]);
    const hourly = screen.getByTestId('chart-hourly');
    const bars = hourly.querySelectorAll('rect');
    expect(bars).toHaveLength(24);
    expect(bars[23].getAttribute('height')).toBe('80');
    expect(bars[22].getAttribute('height')).toBe('40');
    expect(bars[0].getAttribute('height')).toBe('0');
    expect(bars[23].querySelector('title')?.textContent).toBe('12:00: 1,000 tokens');
    const daily = screen.getByTestId('chart-daily');
    const days = daily.querySelectorAll('rect');
    expect(days).toHaveLength(30);
    expect(days[29].getAttribute('height')).toBe('80');
    expect(Number(days[10].getAttribute('height'))).toBeCloseTo((345 / 12000) * 80);
    expect(days[29].querySelector('title')?.textContent).toBe('2026-03-10: 12,000 tokens');
    expect(screen.getByTestId('history-tokens')).toHaveTextContent('12,345');
    expect(screen.getByText('1,500 in 24 h')).toBeInTheDocument();
    expect(screen.getByTestId('history-tasks')).toHaveTextContent('12');
    expect(screen.getByTestId('history-failures')).toHaveTextContent('3');
    expect(screen.getByTestId('history-rate')).toHaveTextContent('3.3');
    expect(screen.getByText('1 h 2 min')).toBeInTheDocument();
    expect(screen.queryByText('No tokens yet.')).not.toBeInTheDocument();
    // The bars in words for screen readers: a summary and a table of every bucket with tokens.
    expect(screen.getByTestId('chart-hourly-summary')).toHaveTextContent(
      'Tokens per hour, last 24 hours: 1,500 tokens in all; the most, 1,000, at 12:00.',
    );
    const table = screen.getByRole('table', { name: 'Tokens per day, last 30 days' });
    expect(within(table).getAllByRole('row').map((r) => r.textContent)).toEqual(['WhenTokens', '2026-02-19345', '2026-03-1012,000']);
  });

  it('shows no rate for a compute time too short to measure one', async () => {
    const history = historyWith([[23, 21416]], [[29, 21416]]);
    history.total = { ...history.total, computeMs: 300, tokensPerSecond: 21416.7 };
    await open('/dashboard/history', { GetMiningHistory: () => history });
    expect(screen.getByTestId('history-rate')).toHaveTextContent('—');
    expect(screen.getByText('under 1 s')).toBeInTheDocument();
  });

  it('says when there is nothing yet, and loads again when a task is credited', async () => {
    let history = emptyHistory();
    const fake = await open('/dashboard/history', { GetMiningHistory: () => history });
    expect(screen.getAllByText('No tokens yet.')).toHaveLength(2);
    history = historyWith([[23, 70]], [[29, 70]]);
    fake.emit('mining:update', { ...idleStatus, listening: true, tasksCompleted: 1 });
    await flush();
    expect(fake.callsOf('GetMiningHistory')).toHaveLength(2);
    expect(screen.queryByText('No tokens yet.')).not.toBeInTheDocument();
    expect(screen.getByTestId('chart-hourly').querySelectorAll('rect')[23]).toHaveAttribute(
      'height',
      '80',
    );
  });

  it('shows why the history could not be read', async () => {
    await open('/dashboard/history', {
      GetMiningHistory: () => {
        throw new Error('history file /x is not this user\'s history');
      },
    });
    expect(within(screen.getByTestId('history-card')).getByRole('alert')).toHaveTextContent(
      "History is not available: history file /x is not this user's history",
    );
  });
});
