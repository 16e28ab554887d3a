import { fireEvent, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import type { NetworkSummaryDTO } from '../bridge';
import { advance, deferred, flush, type Handler, installFakeBridge, signedIn, steadyTimeAndLocale } from '../test/fake_bridge';
import { renderApp } from '../test/render_app';

beforeEach(() => steadyTimeAndLocale());

const summary: NetworkSummaryDTO = {
  active_nodes: 3,
  registered_nodes: 5,
  total_network_score: 1234567,
  assignments_in_progress: 1,
  avg_uptime_pct: 97.25,
  estimated_daily_usd: 12.345,
  estimated_hourly_usd: 0.514375,
  active_window_seconds: 300,
  total_tokens_generated: 9876543,
  token_rate_usd: 0.0000125,
  token_earnings_usd: 123.45678,
  nodes: [
    {
      id: 'n1',
      os: 'linux',
      gpu_model: 'RTX 4090',
      vram_gb: 24,
      hardware_score: 870,
      first_seen_at: '2026-01-01T00:00:00Z',
      last_seen_at: '2026-03-01T10:20:30Z',
      online: true,
    },
    {
      id: 'n2',
      os: 'macOS',
      gpu_model: '',
      vram_gb: 0,
      hardware_score: 90,
      first_seen_at: '',
      last_seen_at: '',
      online: false,
    },
  ],
  downline_nodes: Array.from({ length: 10 }, (_, i) => ({ user_id: `member-${i + 1}`, active_nodes: i })),
};

async function open(route: string, handlers: Record<string, Handler>) {
  const fake = installFakeBridge({ Session: () => signedIn, ...handlers });
  renderApp(route);
  await flush();
  return fake;
}

describe('network section', () => {
  it('shows every figure of the summary', async () => {
    await open('/dashboard/network', { GetNetworkSummary: () => summary });
    expect(screen.getByRole('heading', { name: 'Network overview' })).toBeInTheDocument();
    expect(
      screen.getByText('Live performance metrics for all devices registered under your account.'),
    ).toBeInTheDocument();
    expect(screen.getByTestId('assignment-banner')).toHaveTextContent(
      'Assignment activity · 1 active assignment across online nodes.',
    );
    expect(screen.getByTestId('online-window')).toHaveTextContent('Contact within the last 5 minutes · 5 enrolled');
    expect(screen.getByText((1234567).toLocaleString())).toBeInTheDocument();
    expect(screen.getByText('Combined hardware score for nodes currently online')).toBeInTheDocument();
    expect(screen.getByText('97.3%')).toBeInTheDocument();
    expect(screen.getByText('Token-based compute earnings · rate locked at $0.00001/token.')).toBeInTheDocument();
    expect(screen.getByText('$123.4568')).toBeInTheDocument();
    expect(screen.getByText(`${(9876543).toLocaleString()} tokens generated`)).toBeInTheDocument();
    expect(screen.getByText('$12.35', { exact: false })).toHaveTextContent('$12.35 per day');
    expect(screen.getByText('Indicative hourly equivalent: $0.5144')).toBeInTheDocument();
    expect(
      screen.getByText('Score-based projection. Not a statement of actual or guaranteed compensation.'),
    ).toBeInTheDocument();
  });

  it('lists only the first eight downline rows', async () => {
    await open('/dashboard/network', { GetNetworkSummary: () => summary });
    const list = screen.getByRole('list', { name: 'Downline active nodes' });
    const rows = within(list).getAllByRole('listitem');
    expect(rows).toHaveLength(8);
    expect(rows[0]).toHaveTextContent('member-1');
    expect(rows[7]).toHaveTextContent('member-8');
    expect(within(list).queryByText('member-9')).toBeNull();
  });

  it('shows the node table with pills, dashes and local times', async () => {
    await open('/dashboard/network', { GetNetworkSummary: () => summary });
    const table = screen.getByRole('table', { name: 'Registered compute nodes' });
    const headers = within(table).getAllByRole('columnheader').map((h) => h.textContent);
    expect(headers).toEqual(['Status', 'Accelerator', 'Capability', 'Last contact']);
    const rows = within(table).getAllByRole('row').slice(1);
    expect(within(rows[0]).getAllByRole('cell').map((c) => c.textContent)).toEqual([
      'Online',
      'RTX 4090',
      '870',
      new Date('2026-03-01T10:20:30Z').toLocaleString(),
    ]);
    expect(within(rows[1]).getAllByRole('cell').map((c) => c.textContent)).toEqual(['Offline', '—', '90', '—']);
  });

  it.each([
    [0, '0 active assignments', 0, '3 minutes'],
    [2, '2 active assignments', 90, '2 minutes'],
  ])('plural and window: %s assignments, window %s', async (count, text, seconds, minutes) => {
    await open('/dashboard/network', {
      GetNetworkSummary: () => ({ ...summary, assignments_in_progress: count, active_window_seconds: seconds }),
    });
    expect(screen.getByTestId('assignment-banner')).toHaveTextContent(`Assignment activity · ${text} across online nodes.`);
    expect(screen.getByTestId('online-window')).toHaveTextContent(`Contact within the last ${minutes} · `);
  });

  it('shows the empty texts for null lists and a missing window', async () => {
    // eslint-disable-next-line @typescript-eslint/no-unused-vars -- the field is dropped on purpose
    const { active_window_seconds: _omit, ...rest } = summary;
    await open('/dashboard/network', {
      GetNetworkSummary: () => ({ ...rest, nodes: null, downline_nodes: null }),
    });
    expect(screen.getByText('No network members detected yet.')).toBeInTheDocument();
    expect(
      screen.getByText(
        'No devices registered yet. Install the ZELVORANT node client on your hardware to start contributing compute.',
      ),
    ).toBeInTheDocument();
    expect(screen.getByTestId('online-window')).toHaveTextContent('Contact within the last 3 minutes');
  });

  it('spins until the first answer, then refreshes every 8 s and on request', async () => {
    const first = deferred<NetworkSummaryDTO>();
    let calls = 0;
    const fake = await open('/dashboard/network', {
      GetNetworkSummary: () => (++calls === 1 ? first.promise : summary),
    });
    const refresh = screen.getByRole('button', { name: 'Refresh' });
    expect(refresh).toBeDisabled();
    expect(document.querySelector('.section-loading')).not.toBeNull();
    first.resolve(summary);
    await flush();
    expect(refresh).toBeEnabled();
    expect(document.querySelector('.section-loading')).toBeNull();
    await advance(7999);
    expect(fake.callsOf('GetNetworkSummary')).toHaveLength(1);
    await advance(1);
    expect(fake.callsOf('GetNetworkSummary')).toHaveLength(2);
    fireEvent.click(refresh);
    await flush();
    expect(fake.callsOf('GetNetworkSummary')).toHaveLength(3);
    expect(document.querySelector('.section-loading')).toBeNull();
  });

  it('clears the summary and shows the failure text in an amber box, then recovers', async () => {
    let fail = false;
    await open('/dashboard/network', {
      GetNetworkSummary: () =>
        fail ? Promise.reject('session expired or invalid — sign in again') : summary,
    });
    expect(screen.getByTestId('assignment-banner')).toBeInTheDocument();
    fail = true;
    await advance(8000);
    const box = screen.getByRole('alert');
    expect(box).toHaveClass('warn-box');
    expect(box).toHaveTextContent('session expired or invalid — sign in again');
    expect(screen.queryByTestId('assignment-banner')).toBeNull();
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    await flush();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByTestId('assignment-banner')).toBeInTheDocument();
  });

  it('stops refreshing when the section goes away', async () => {
    const fake = await open('/dashboard/network', { GetNetworkSummary: () => summary });
    fireEvent.click(screen.getByRole('link', { name: 'Overview' }));
    await flush();
    await advance(30_000);
    expect(fake.callsOf('GetNetworkSummary')).toHaveLength(1);
  });
});

describe('profile section', () => {
  const profile = { firstName: 'Ada', lastName: 'Lovelace', phone: '+44 20 7946 0000', region: 'eu', email: 'ada@example.com' };

  it('fills the form from the profile and shows the email read-only', async () => {
    await open('/dashboard/profile', { GetUserProfile: () => profile });
    expect(screen.getByRole('heading', { name: 'Profile' })).toBeInTheDocument();
    expect(screen.getByTestId('profile-email')).toHaveTextContent('ada@example.com');
    expect(screen.getByLabelText('First name')).toHaveValue('Ada');
    expect(screen.getByLabelText('Last name')).toHaveValue('Lovelace');
    expect(screen.getByLabelText('Phone')).toHaveValue('+44 20 7946 0000');
    expect(screen.getByLabelText('Phone')).toHaveAttribute('type', 'tel');
    expect(screen.getByLabelText('Region')).toHaveValue('eu');
    const options = within(screen.getByLabelText('Region')).getAllByRole('option');
    expect(options.map((o) => o.textContent)).toEqual([
      'Select region',
      'Africa',
      'Asia',
      'Europe',
      'North America',
      'South America',
      'Oceania',
      'Middle East',
    ]);
    expect(options.map((o) => (o as HTMLOptionElement).value)).toEqual(['', 'af', 'as', 'eu', 'na', 'sa', 'oc', 'me']);
    expect(options[0]).toBeDisabled();
  });

  it('leaves missing fields empty and hides the email caption without one', async () => {
    await open('/dashboard/profile', { GetUserProfile: () => ({ email: '' }) });
    expect(screen.getByLabelText('First name')).toHaveValue('');
    expect(screen.getByLabelText('Region')).toHaveValue('');
    expect(screen.queryByTestId('profile-email')).toBeNull();
  });

  it('spins until the profile arrives and says so when it cannot be read', async () => {
    const answer = deferred<unknown>();
    await open('/dashboard/profile', { GetUserProfile: () => answer.promise });
    expect(document.querySelector('.section-loading')).not.toBeNull();
    answer.reject('');
    await flush();
    expect(screen.getByRole('alert')).toHaveTextContent('Could not load profile.');
    expect(document.querySelector('.section-loading')).toBeNull();
  });

  it('offers no form to save after a failed read, only a retry that loads it', async () => {
    let reads = 0;
    const fake = await open('/dashboard/profile', {
      GetUserProfile: () =>
        ++reads === 1 ? Promise.reject('cannot reach the Master Node at http://127.0.0.1:1: Get failed') : profile,
    });
    expect(screen.getByRole('alert')).toHaveTextContent(
      'Could not load profile. cannot reach the Master Node at http://127.0.0.1:1: Get failed',
    );
    expect(screen.queryByRole('button', { name: 'Save changes' })).toBeNull();
    expect(screen.queryByLabelText('First name')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await flush();
    expect(fake.callsOf('GetUserProfile')).toHaveLength(2);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByLabelText('First name')).toHaveValue(profile.firstName);
    expect(fake.callsOf('UpdateProfile')).toEqual([]);
    expect(screen.getByRole('button', { name: 'Save changes' })).toBeEnabled();
  });

  it('refuses a phone that is not one, under its field, and sends nothing', async () => {
    const fake = await open('/dashboard/profile', { GetUserProfile: () => profile });
    const phone = screen.getByLabelText('Phone');
    fireEvent.change(phone, { target: { value: 'abc' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save changes' }));
    await flush();
    expect(fake.callsOf('UpdateProfile')).toEqual([]);
    expect(phone).toHaveAttribute('aria-invalid', 'true');
    expect(document.getElementById(phone.getAttribute('aria-describedby') ?? '')).toHaveTextContent(
      'Use 4 to 20 digits, with spaces, + at the start, - ( ) . allowed.',
    );
    fireEvent.change(phone, { target: { value: '+1 555 0100' } });
    await flush(1);
    expect(phone).not.toHaveAttribute('aria-invalid');
  });

  it('saves the fields as typed and marks the save', async () => {
    const save = deferred();
    const fake = await open('/dashboard/profile', {
      GetUserProfile: () => ({ ...profile, region: '' }),
      UpdateProfile: () => save.promise,
    });
    fireEvent.change(screen.getByLabelText('First name'), { target: { value: ' Grace ' } });
    fireEvent.change(screen.getByLabelText('Region'), { target: { value: 'na' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save changes' }));
    await flush();
    expect(screen.getByRole('button', { name: 'Save changes' })).toBeDisabled();
    expect(fake.callsOf('UpdateProfile')).toEqual([[' Grace ', 'Lovelace', '+44 20 7946 0000', 'na']]);
    save.resolve();
    await flush();
    expect(screen.getByRole('status')).toHaveTextContent('Saved');
    expect(screen.getByRole('button', { name: 'Save changes' })).toBeEnabled();
  });

  it.each([
    ['with its message', 'cloud session required — set ZELVORANT_MASTER_NODE_API_URL and sign in', 'cloud session required — set ZELVORANT_MASTER_NODE_API_URL and sign in'],
    ['without a message', '', 'Could not save profile.'],
  ])('shows a failed save %s and clears an earlier Saved mark', async (_n, message, text) => {
    let calls = 0;
    await open('/dashboard/profile', {
      GetUserProfile: () => profile,
      UpdateProfile: () => (++calls === 1 ? undefined : Promise.reject(message)),
    });
    fireEvent.click(screen.getByRole('button', { name: 'Save changes' }));
    await flush();
    expect(screen.getByText('Saved')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Save changes' }));
    await flush();
    expect(screen.queryByText('Saved')).toBeNull();
    expect(screen.getByRole('alert')).toHaveTextContent(text);
  });
});
