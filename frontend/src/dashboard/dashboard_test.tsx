import { fireEvent, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { MiningStatus } from '../bridge';
import {
  advance,
  deferred,
  flush,
  type Handler,
  idleStatus,
  installFakeBridge,
  signedIn,
  steadyTimeAndLocale,
} from '../test/fake_bridge';
import { currentRoute, renderApp } from '../test/render_app';
import { retryLine } from './overview_section';
import { kStatusPollMs } from './dashboard_screen';

beforeEach(() => steadyTimeAndLocale());

const listening: MiningStatus = {
  ...idleStatus,
  connected: true,
  listening: true,
  phase: 'listening',
  progress: 100,
  activityMessage: 'Connected · Listening for assignments',
};

async function openDashboard(handlers: Record<string, Handler> = {}, route = '/dashboard') {
  const fake = installFakeBridge({ Session: () => signedIn, ...handlers });
  renderApp(route);
  await flush();
  return fake;
}

const miningButton = () => screen.getByTestId('mining-button');
const problemBanner = () => screen.queryByTestId('problem-banner');

describe('overview', () => {
  it('shows the defaults while no status has arrived', async () => {
    await openDashboard({ GetMiningStatus: () => new Promise(() => {}) });
    // Not known yet is not zero: a loading state until the first status.
    expect(screen.getByTestId('total-tokens')).toHaveTextContent(/^Loading…$/);
    expect(screen.getByTestId('network-state')).toHaveTextContent('Loading…');
    expect(screen.getByText('Status:')).toBeInTheDocument();
    expect(screen.getByTestId('assignment-badge')).toHaveTextContent('Offline');
    expect(screen.getByTestId('assignment-text')).toHaveTextContent('Connect to view assignments');
    expect(screen.getByRole('progressbar', { name: 'Workload pipeline progress' })).toHaveAttribute('aria-valuenow', '0');
    expect(screen.getByTestId('activity-line')).toHaveTextContent('Loading…');
    expect(screen.getByTestId('mining-pill')).toHaveTextContent('Not mining');
    expect(miningButton()).toHaveTextContent('Start mining');
  });

  it.each([
    ['a TLS channel', () => ({ target: 'https://master.example:443', encrypted: true }), true],
    ['a plaintext channel', () => ({ target: '127.0.0.1:8080', encrypted: false }), false],
    ['no answer', () => Promise.reject('unknown method'), false],
  ])('claims encryption only for %s', async (_n, channel, encrypted) => {
    await openDashboard({ TaskChannel: channel });
    const pipeline = screen.getByTestId('pipeline-text');
    const channelLine = screen.getByTestId('channel-security');
    if (encrypted) {
      expect(pipeline).toHaveTextContent('Traffic is encrypted; task prompts are not shown in the UI.');
      expect(channelLine).toHaveTextContent('Encrypted channel · No payload preview');
    } else {
      expect(pipeline).toHaveTextContent('Traffic to the Master Node is not encrypted; task prompts are not shown in the UI.');
      expect(channelLine).toHaveTextContent('Not encrypted · No payload preview');
      expect(document.body).not.toHaveTextContent(/Traffic is encrypted|Encrypted channel/);
    }
  });

  it.each([
    ['local, not verified', true],
    ['verified', false],
  ])('marks a sign-in that is %s', async (verification, shown) => {
    await openDashboard({ Session: () => ({ ...signedIn, verification }) });
    if (shown) {
      expect(screen.getByTestId('sign-in-verification')).toHaveTextContent('Sign-in: local, not verified');
    } else {
      expect(screen.queryByTestId('sign-in-verification')).toBeNull();
    }
  });

  it.each([
    [140, '100'],
    [-5, '0'],
    [37, '37'],
  ])('fills the pipeline bar for progress %s at %s', async (progress, shown) => {
    await openDashboard({ GetMiningStatus: () => ({ ...listening, progress }) });
    const bar = screen.getByRole('progressbar', { name: 'Workload pipeline progress' });
    expect(bar).toHaveAttribute('aria-valuenow', shown);
    expect(bar.firstElementChild).toHaveStyle({ width: `${shown}%` });
  });

  it('groups the token total and follows mining:update events', async () => {
    const fake = await openDashboard({ GetMiningStatus: () => ({ ...listening, totalTokens: 1234567 }) });
    expect(screen.getByTestId('total-tokens')).toHaveTextContent((1234567).toLocaleString());
    expect(screen.getByTestId('network-state')).toHaveTextContent('Mining');
    expect(screen.getByTestId('mining-pill')).toHaveTextContent('Mining');
    expect(miningButton()).toHaveTextContent('Stop mining');
    fake.emit('mining:update', { ...listening, totalTokens: 1500, activityMessage: 'Task t-9 complete (10 + 20 tokens)' });
    await flush(1);
    expect(screen.getByTestId('total-tokens')).toHaveTextContent((1500).toLocaleString());
    expect(screen.getByTestId('activity-line')).toHaveTextContent('Task t-9 complete (10 + 20 tokens)');
  });

  it('ignores mining:update payloads that are not a whole status', async () => {
    const fake = await openDashboard({ GetMiningStatus: () => ({ ...listening, totalTokens: 1500 }) });
    for (const payload of [null, 'listening', [listening], { phase: 'idle' }, { ...listening, totalTokens: '9' }, { ...listening, paused: 'yes' }])
      fake.emit('mining:update', payload);
    await flush(1);
    expect(screen.getByTestId('total-tokens')).toHaveTextContent((1500).toLocaleString());
    expect(screen.getByTestId('mining-pill')).toHaveTextContent('Mining');
  });

  it.each([
    ['a task id', { ...listening, phase: 'processing', currentTaskId: '  task-42 ' }, 'Active', 'task-42'],
    ['processing without a task', { ...listening, phase: 'processing' }, 'Acquiring', 'Resolving assignment…'],
    ['mining on', listening, 'Standby', 'Awaiting next assignment'],
    ['only listening', { ...idleStatus, listening: true }, 'Standby', 'Awaiting next assignment'],
    ['mining off', { ...idleStatus, phase: 'processing' }, 'Offline', 'Connect to view assignments'],
  ])('assignment with %s', async (_name, status, badge, text) => {
    await openDashboard({ GetMiningStatus: () => status });
    expect(screen.getByTestId('assignment-badge')).toHaveTextContent(badge);
    expect(screen.getByTestId('assignment-text')).toHaveTextContent(text);
  });

  it.each([
    ['nothing waiting', { ...listening }, null],
    ['a result waiting', { ...listening, pendingResults: 1 }, '1 result waiting to be submitted'],
    ['a pause after failures', { ...listening, nextTryAt: 1, pendingResults: 2 }, 'Next try in 0 s · 2 results waiting'],
  ])('retry line with %s', async (_name, status, text) => {
    await openDashboard({ GetMiningStatus: () => status });
    if (text === null) {
      expect(screen.queryByTestId('retry-line')).toBeNull();
    } else {
      expect(screen.getByTestId('retry-line')).toHaveTextContent(text);
    }
  });

  it('retry line counts the seconds to the next try', () => {
    expect(retryLine({ ...listening, nextTryAt: 10_500 }, 2_000)).toBe('Next try in 9 s');
    expect(retryLine({ ...listening, nextTryAt: 1_000, pendingResults: 3 }, 2_000)).toBe(
      'Next try in 0 s · 3 results waiting to be submitted',
    );
    expect(retryLine(null, 0)).toBe('');
  });

  it.each([
    ['VRAM 0', { os: 'linux', gpu_model: 'llvmpipe', vram_gb: 0, hardware_score: 120 }, 'linux', 'llvmpipe', 'no GPU', '120'],
    ['VRAM 7.5', { os: 'macOS 14', gpu_model: ' Apple M2 ', vram_gb: 7.5, hardware_score: 640 }, 'macOS 14', 'Apple M2', '7.5 GB', '640'],
    ['a blank GPU', { os: 'linux', gpu_model: '   ', vram_gb: 2, hardware_score: 0 }, 'linux', '—', '2.0 GB', '0'],
  ])('device profile with %s', async (_name, profile, os, gpu, vram, score) => {
    await openDashboard({ RefreshHardwareProfile: () => profile });
    expect(screen.getByTestId('device-os')).toHaveTextContent(os);
    expect(screen.getByTestId('device-gpu')).toHaveTextContent(gpu);
    expect(screen.getByTestId('device-vram')).toHaveTextContent(vram);
    expect(screen.getByTestId('hardware-score')).toHaveTextContent(score);
  });

  it('falls back to the cached profile, and shows dashes when there is none', async () => {
    const fake = await openDashboard({
      RefreshHardwareProfile: () => Promise.reject('nvidia-smi failed'),
      GetHardwareProfile: () => Promise.reject('nvidia-smi failed'),
    });
    // The device card's temperature rows read on their own, beside the profile.
    const own = fake.methods().filter((m) => m !== 'Session' && m !== 'TaskChannel' && m !== 'GetThermalReadings');
    expect(own.slice(0, 3)).toEqual(['RefreshHardwareProfile', 'GetHardwareProfile', 'GetMiningStatus']);
    for (const id of ['device-os', 'device-gpu', 'device-vram', 'hardware-score']) {
      expect(screen.getByTestId(id)).toHaveTextContent('—');
    }
  });

  it('refreshes the hardware profile on request, dimming the rows meanwhile', async () => {
    const refresh = deferred<unknown>();
    let calls = 0;
    const fake = await openDashboard({
      RefreshHardwareProfile: () =>
        ++calls === 1 ? { os: 'linux', gpu_model: 'A', vram_gb: 1, hardware_score: 1 } : refresh.promise,
    });
    fireEvent.click(screen.getByRole('button', { name: 'Refresh hardware profile' }));
    await flush();
    const rows = screen.getByTestId('device-os').closest('.device-rows')!;
    expect(rows).toHaveAttribute('aria-busy', 'true');
    expect(rows).toHaveClass('device-rows--dim');
    refresh.resolve({ os: 'linux', gpu_model: 'B', vram_gb: 16, hardware_score: 900 });
    await flush();
    expect(rows).toHaveAttribute('aria-busy', 'false');
    expect(screen.getByTestId('device-gpu')).toHaveTextContent('B');
    expect(fake.callsOf('RefreshHardwareProfile')).toHaveLength(2);
  });
});

describe('mining toggle', () => {
  it('starts: checks Ollama, shows the notice, paces the labels and stores the status', async () => {
    let status: MiningStatus = idleStatus;
    const fake = await openDashboard({
      GetMiningStatus: () => status,
      StartMining: () => {
        status = listening;
      },
    });
    const before = fake.calls.length;
    fireEvent.click(miningButton());
    await flush();
    expect(miningButton()).toHaveTextContent('Allocating compute…');
    // Busy, but not disabled: the keyboard focus stays on the button through the change.
    expect(miningButton()).toHaveAttribute('aria-disabled', 'true');
    expect(screen.getByRole('button', { name: 'Sign out' })).toBeDisabled();
    expect(screen.getByRole('progressbar', { name: 'Mining state change in progress' })).toBeInTheDocument();
    const notice = screen.getByText('Node activation notice').closest('[role="status"]') as HTMLElement;
    expect(notice).toHaveTextContent(
      'Only technical computing resources are used. No private files or personal data are accessed.',
    );
    expect(fake.methods().slice(before)).toEqual(['CheckOllamaMiningPrerequisites']);

    await advance(679);
    expect(fake.callsOf('StartMining')).toHaveLength(0);
    await advance(1);
    expect(fake.callsOf('StartMining')).toHaveLength(1);
    expect(miningButton()).toHaveTextContent('Handshaking with coordinator…');
    await advance(920);
    expect(miningButton()).toHaveTextContent('Bringing channel online…');
    expect(fake.methods().slice(before)).toEqual(['CheckOllamaMiningPrerequisites', 'StartMining', 'GetMiningStatus']);
    expect(screen.getByTestId('mining-pill')).toHaveTextContent('Mining');
    await advance(480);
    expect(miningButton()).toHaveTextContent(/^Stop mining$/);
    expect(miningButton()).toHaveAttribute('aria-disabled', 'false');
    expect(screen.queryByRole('progressbar', { name: 'Mining state change in progress' })).toBeNull();

    fireEvent.click(within(notice).getByRole('button', { name: 'Dismiss node activation notice' }));
    await flush(1);
    expect(screen.queryByText('Node activation notice')).toBeNull();
    // Read once, never shown again.
    expect(window.localStorage.getItem('zelvorant_activation_notice_read_v1')).toBe('true');
  });

  it('shows the Ollama check label while the check runs', async () => {
    const check = deferred();
    await openDashboard({ CheckOllamaMiningPrerequisites: () => check.promise });
    fireEvent.click(miningButton());
    await flush();
    expect(miningButton()).toHaveTextContent('Checking local inference (Ollama)…');
    expect(screen.queryByText('Node activation notice')).toBeNull();
  });

  it.each([
    ['with its message', 'ollama: model "deepseek-r1:8b" not installed', 'Ollama: model "deepseek-r1:8b" not installed'],
    ['without a message', '', 'Could not verify Ollama and the configured model.'],
  ])('a failed prerequisite check %s is one banner and the Error state', async (_n, message, text) => {
    const fake = await openDashboard({ CheckOllamaMiningPrerequisites: () => Promise.reject(message) });
    fireEvent.click(miningButton());
    await advance(3000);
    const banner = problemBanner() as HTMLElement;
    expect(banner).toHaveTextContent('Cannot start mining');
    expect(banner).toHaveTextContent(text);
    expect(screen.getAllByRole('alert')).toHaveLength(1);
    expect(screen.getByTestId('mining-pill')).toHaveTextContent('Error');
    expect(screen.getByTestId('state-detail')).toHaveTextContent(text);
    expect(screen.queryByText('Node activation notice')).toBeNull();
    expect(fake.callsOf('StartMining')).toHaveLength(0);
    expect(miningButton()).toHaveTextContent('Start mining');
  });

  it.each([
    ['a transport error', 'register worker: rpc error: code = Unavailable desc = dial tcp 127.0.0.1:9: connect: connection refused', "Can't reach the Master Node.", true],
    ['no message', '', 'Could not change mining state.', false],
  ])('a failed start with %s says it plainly, the raw text behind Details', async (_n, message, text, details) => {
    await openDashboard({ StartMining: () => Promise.reject(message) });
    fireEvent.click(miningButton());
    await advance(3000);
    const banner = problemBanner() as HTMLElement;
    expect(banner).toHaveTextContent(text);
    expect(banner.querySelector('details') !== null).toBe(details);
    if (details) expect(banner.querySelector('details')).toHaveTextContent(message);
    // The raw text never stands in the page itself, and nothing else repeats the failure.
    expect(screen.getAllByRole('alert')).toHaveLength(1);
    expect(screen.getByTestId('mining-pill')).toHaveTextContent('Error');
    // Try again is the banner's own action.
    fireEvent.click(within(banner).getByRole('button', { name: 'Try again' }));
    await flush();
    expect(problemBanner()).toBeNull();
  });

  it('the next toggle clears the banner', async () => {
    let startCalls = 0;
    await openDashboard({
      CheckOllamaMiningPrerequisites: () => (startCalls++ === 0 ? Promise.reject('no model') : undefined),
      StartMining: () => Promise.reject('register worker: unavailable'),
    });
    fireEvent.click(miningButton());
    await advance(3000);
    expect(problemBanner()).toHaveTextContent('No model');
    fireEvent.click(miningButton());
    await flush();
    expect(problemBanner()).toBeNull();
    await advance(3000);
    expect(problemBanner()).toHaveTextContent("Can't reach the Master Node.");
  });

  it('a Master Node that goes away while mining is one plain banner that clears when it is back', async () => {
    const fake = await openDashboard({ GetMiningStatus: () => listening });
    expect(screen.queryByTestId('reconnect-banner')).toBeNull();
    fake.emit('mining:update', {
      ...listening,
      activityMessage: 'connection error — retrying: rpc error: code = Unavailable',
      nextTryAt: Date.now() + 9000,
    });
    await flush(1);
    const banner = screen.getByTestId('reconnect-banner');
    expect(banner).toHaveTextContent("Can't reach the Master Node");
    expect(banner).toHaveTextContent('Mining will retry by itself. Next try in 9 s.');
    expect(screen.getByTestId('state-detail')).toHaveTextContent('Cannot reach the Master Node. Next try in 9 s.');
    expect(banner.querySelector('details')).toHaveTextContent('Connection error — retrying: rpc error: code = Unavailable');
    expect(screen.getByTestId('mining-pill')).toHaveTextContent('Reconnecting');
    expect(screen.getByTestId('network-state')).toHaveTextContent('Reconnecting');
    expect(miningButton()).toHaveTextContent('Stop mining');
    fireEvent.click(within(banner).getByRole('button', { name: 'Retry now' }));
    await flush(1);
    expect(fake.callsOf('RetryMiningNow')).toHaveLength(1);
    fake.emit('mining:update', listening);
    await flush(1);
    expect(screen.queryByTestId('reconnect-banner')).toBeNull();
    expect(screen.getByTestId('mining-pill')).toHaveTextContent('Mining');
  });

  it('stops at the click without waiting for StopMining, then paces the labels', async () => {
    let status: MiningStatus = listening;
    const fake = await openDashboard({
      GetMiningStatus: () => status,
      StopMining: () => {
        status = { ...idleStatus, activityMessage: 'Stopped' };
        return new Promise(() => {});
      },
    });
    const before = fake.calls.length;
    fireEvent.click(miningButton());
    await flush();
    expect(miningButton()).toHaveTextContent('Stopping workload…');
    // The worker is told before any pause: no task is taken while the labels show.
    expect(fake.callsOf('StopMining')).toHaveLength(1);
    await advance(639);
    expect(miningButton()).toHaveTextContent('Stopping workload…');
    await advance(1);
    expect(fake.callsOf('StopMining')).toHaveLength(1);
    expect(miningButton()).toHaveTextContent('Releasing resources…');
    await advance(720);
    expect(miningButton()).toHaveTextContent('Finalizing…');
    expect(fake.methods().slice(before)).toEqual(['StopMining', 'GetMiningStatus']);
    expect(screen.getByTestId('mining-pill')).toHaveTextContent('Not mining');
    await advance(360);
    expect(miningButton()).toHaveTextContent('Start mining');
    expect(fake.callsOf('CheckOllamaMiningPrerequisites')).toHaveLength(0);
  });

  it('a failed stop is told as such, and is no start error', async () => {
    let statusCalls = 0;
    await openDashboard({
      GetMiningStatus: () => (statusCalls++ === 0 ? listening : Promise.reject('')),
    });
    fireEvent.click(miningButton());
    await advance(3000);
    expect(problemBanner()).toHaveTextContent('Could not stop mining');
    expect(problemBanner()).toHaveTextContent('Could not change mining state.');
    expect(screen.getByTestId('mining-pill')).not.toHaveTextContent('Error');
  });

  it('refreshes the status every 2 s while mining, and stops after mining ends', async () => {
    let status: MiningStatus = listening;
    const fake = await openDashboard({ GetMiningStatus: () => status });
    const polls = () => fake.callsOf('GetMiningStatus').length;
    expect(polls()).toBe(1);
    await advance(1999);
    expect(polls()).toBe(1);
    await advance(1);
    expect(polls()).toBe(2);
    await advance(4000);
    expect(polls()).toBe(4);
    status = idleStatus;
    fake.emit('mining:update', idleStatus);
    await flush();
    await advance(10_000);
    expect(polls()).toBe(4);
  });

  it('asks nothing while events bring the status, and polls again once they stop', async () => {
    const fake = await openDashboard({ GetMiningStatus: () => listening });
    const polls = () => fake.callsOf('GetMiningStatus').length;
    expect(polls()).toBe(1);
    // A long task's progress, once a second for 10 s.
    for (let i = 1; i <= 10; i++) {
      fake.emit('mining:update', { ...listening, phase: 'processing', currentTaskId: 't-1', progress: 20 + i });
      await advance(1000);
    }
    expect(polls()).toBe(1);
    expect(screen.getByRole('progressbar', { name: 'Workload pipeline progress' })).toHaveAttribute('aria-valuenow', '30');
    await advance(2 * kStatusPollMs);
    expect(polls()).toBeGreaterThan(1);
  });
});

describe('header', () => {
  it('shows the compact mining button only when scrolled down more than 20 px', async () => {
    await openDashboard();
    const scrollTo = async (y: number) => {
      window.scrollY = y;
      fireEvent.scroll(window);
      await flush(1);
    };
    expect(screen.queryByTestId('header-mining-button')).toBeNull();
    await scrollTo(21);
    const button = screen.getByTestId('header-mining-button');
    expect(button).toHaveTextContent('Start mining');
    await scrollTo(20);
    expect(screen.queryByTestId('header-mining-button')).toBeNull();
  });

  it('the compact button reads Stop while mining and shows the busy label during a toggle', async () => {
    await openDashboard({ GetMiningStatus: () => listening });
    window.scrollY = 400;
    fireEvent.scroll(window);
    await flush(1);
    const button = screen.getByTestId('header-mining-button');
    expect(button).toHaveTextContent(/^Stop mining$/);
    fireEvent.click(button);
    await flush();
    expect(button).toHaveTextContent('Stopping workload…');
    expect(miningButton()).toHaveTextContent('Stopping workload…');
  });

  it('signs out: label, pause, Logout, status, then the start page', async () => {
    let session = signedIn;
    const fake = await openDashboard({
      Session: () => session,
      Logout: () => {
        session = { ...signedIn, loggedIn: false };
      },
    });
    const before = fake.calls.length;
    fireEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    await flush();
    expect(screen.getByRole('button', { name: 'Signing out…' })).toBeDisabled();
    expect(miningButton()).toHaveAttribute('aria-disabled', 'true');
    await advance(399);
    expect(fake.callsOf('Logout')).toHaveLength(0);
    await advance(1);
    expect(fake.methods().slice(before, before + 2)).toEqual(['Logout', 'GetMiningStatus']);
    expect(currentRoute()).toBe('/signin');
  });

  it('asks before signing out while mining; Keep mining (or Escape) changes nothing', async () => {
    const fake = await openDashboard({ GetMiningStatus: () => listening });
    const signOut = screen.getByRole('button', { name: 'Sign out' });
    signOut.focus();
    fireEvent.click(signOut);
    await flush(1);
    const dialog = screen.getByRole('dialog', { name: 'Stop mining and sign out?' });
    fireEvent.keyDown(document, { key: 'Escape' });
    await flush(1);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(signOut);
    expect(dialog).not.toBeInTheDocument();
    fireEvent.click(signOut);
    await flush(1);
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Keep mining' }));
    await flush(1);
    expect(fake.callsOf('Logout')).toHaveLength(0);
    fireEvent.click(signOut);
    await flush(1);
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Stop and sign out' }));
    await advance(1000);
    expect(fake.callsOf('Logout')).toHaveLength(1);
  });

  it('the Master Node ending the session opens the sign-in form with the e-mail filled in', async () => {
    let session = signedIn;
    const fake = await openDashboard({ Session: () => session, GetMiningStatus: () => listening });
    session = { ...signedIn, loggedIn: false, endedEmail: signedIn.email };
    fake.emit('session:ended', { email: signedIn.email });
    await flush();
    expect(currentRoute()).toBe('/signin');
    expect(screen.getByRole('alert')).toHaveTextContent('Your session has ended — sign in again');
    expect(screen.getByLabelText(/email/i)).toHaveValue(signedIn.email);
  });

  it('navigates between sections, Overview active on its exact path only', async () => {
    await openDashboard({ GetNetworkSummary: () => new Promise(() => {}) });
    const nav = screen.getByRole('navigation', { name: 'Dashboard sections' });
    const overview = within(nav).getByRole('link', { name: 'Overview' });
    const network = within(nav).getByRole('link', { name: 'Network' });
    expect(overview).toHaveAttribute('aria-current', 'page');
    fireEvent.click(network);
    await flush();
    expect(currentRoute()).toBe('/dashboard/network');
    expect(network).toHaveAttribute('aria-current', 'page');
    expect(overview).not.toHaveAttribute('aria-current');
    expect(screen.getByRole('heading', { name: 'Network overview' })).toBeInTheDocument();
    const profile = within(nav).getByRole('link', { name: 'Profile' });
    fireEvent.click(profile);
    await flush();
    expect(currentRoute()).toBe('/dashboard/profile');
    expect(profile).toHaveAttribute('aria-current', 'page');
    expect(screen.getByRole('heading', { name: 'Profile' })).toBeInTheDocument();
    // History has its own place, not under the settings.
    fireEvent.click(within(nav).getByRole('link', { name: 'History' }));
    await flush();
    expect(currentRoute()).toBe('/dashboard/history');
    expect(screen.getByRole('heading', { name: 'Mining history' })).toBeInTheDocument();
    // One h1 names the page on every section.
    expect(screen.getAllByRole('heading', { level: 1 })).toHaveLength(1);
  });
});

describe('missing model', () => {
  it('offers the app\'s own download with progress and a Cancel that cancels it', async () => {
    const pull = deferred();
    const fake = await openDashboard({
      CheckOllamaMiningPrerequisites: () =>
        Promise.reject(new Error('model "zv:1b" is not installed — run: ollama pull zv:1b')),
      CheckLocalModel: () => ({ model: 'zv:1b', installed: false }),
      PrepareLocalInferenceForLaunch: () => pull.promise,
      CancelLocalInference: () => pull.reject(new Error('context canceled')),
    });
    fireEvent.click(miningButton());
    await flush();
    const text = 'The AI model zv:1b is not on this computer yet. Download it here, then start mining.';
    expect(problemBanner()).toHaveTextContent(text);
    expect(screen.queryByText(/ollama pull/)).toBeNull();
    const panel = screen.getByRole('region', { name: 'AI model needed' });
    fireEvent.click(within(panel).getByRole('button', { name: 'Download model' }));
    await flush();
    fake.emit('ollama:prepare', { phase: 'pulling', percent: 25, message: 'Downloading model weights…', completed: 250_000_000, total: 1_000_000_000 });
    await flush(1);
    expect(within(panel).getByTestId('model-download-percent')).toHaveTextContent('25%');
    expect(within(panel).getByTestId('download-size')).toHaveTextContent('250.0 MB of 1.0 GB');
    fireEvent.click(within(panel).getByRole('button', { name: 'Cancel' }));
    await flush();
    expect(fake.callsOf('CancelLocalInference')).toHaveLength(1);
    expect(within(panel).getByText('Download cancelled. You can start it again at any time.')).toBeInTheDocument();
    expect(within(panel).getByRole('button', { name: 'Download model' })).toBeEnabled();
    expect(within(panel).queryByRole('alert')).toBeNull();
  });
});

describe('EU consent', () => {
  it('opens on display in the EU; I Agree stores the flag and it stays closed afterwards', async () => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('de-DE');
    const first = await openDashboard();
    const dialog = screen.getByRole('dialog', { name: 'EU AI consent' });
    expect(dialog).toHaveTextContent(
      'I understand that the services provided involve AI-generated content and decentralized computing.',
    );
    fireEvent.click(within(dialog).getByRole('button', { name: 'I Agree' }));
    await flush(1);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(localStorage.getItem('zelvorant_eu_ai_consent_v1')).toBe('true');
    expect(first.calls.length).toBeGreaterThan(0);

    // A fresh page with the same storage, as after a restart of the client.
    document.body.innerHTML = '';
    await openDashboard();
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(miningButton());
    await flush();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(problemBanner()).toBeNull();
  });

  it('opens for a European time zone too', async () => {
    vi.stubEnv('TZ', 'Europe/Paris');
    try {
      expect(Intl.DateTimeFormat().resolvedOptions().timeZone).toBe('Europe/Paris');
      await openDashboard();
      expect(screen.getByRole('dialog', { name: 'EU AI consent' })).toBeInTheDocument();
    } finally {
      vi.unstubAllEnvs();
    }
  });

  it('holds the keyboard: focus on its text first, Tab stays inside, Escape is "not now"', async () => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('de-DE');
    await openDashboard();
    const dialog = screen.getByRole('dialog', { name: 'EU AI consent' });
    expect(document.activeElement).toBe(within(dialog).getByText(/I understand/));
    const agree = within(dialog).getByRole('button', { name: 'I Agree' });
    const decline = within(dialog).getByRole('button', { name: 'Decline' });
    agree.focus();
    fireEvent.keyDown(document, { key: 'Tab' });
    expect(document.activeElement).toBe(decline);
    fireEvent.keyDown(document, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(agree);
    fireEvent.keyDown(document, { key: 'Escape' });
    await flush(1);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(localStorage.getItem('zelvorant_eu_ai_consent_v1')).toBeNull();
    expect(problemBanner()).toHaveTextContent('Consent required to continue in EU regions.');
  });

  it('stays closed outside the EU', async () => {
    await openDashboard();
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('decline sets the page error; starting again is refused and reopens the dialog', async () => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('fr-FR');
    const fake = await openDashboard();
    fireEvent.click(screen.getByRole('button', { name: 'Decline' }));
    await flush(1);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(problemBanner()).toHaveTextContent('Consent required to continue in EU regions.');
    fireEvent.click(miningButton());
    await flush();
    expect(problemBanner()).toHaveTextContent('EU AI consent is required before node activation.');
    expect(screen.getByRole('dialog', { name: 'EU AI consent' })).toBeInTheDocument();
    expect(fake.callsOf('CheckOllamaMiningPrerequisites')).toHaveLength(0);
    expect(miningButton()).toHaveAttribute('aria-disabled', 'false');
    fireEvent.click(screen.getByRole('button', { name: 'I Agree' }));
    await flush(1);
    expect(problemBanner()).toBeNull();
  });
});

describe('review request', () => {
  it.each([
    ['the session email', 'ada@example.com', 'User: ada@example.com'],
    ['unknown for an empty email', '', 'User: unknown'],
  ])('opens a mail draft naming %s', async (_n, email, userLine) => {
    vi.setSystemTime(new Date('2026-05-04T03:02:01.123Z'));
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    await openDashboard({ Session: () => ({ ...signedIn, email }) });
    fireEvent.click(screen.getByRole('button', { name: 'Request Human Review' }));
    await flush();
    expect(open).toHaveBeenCalledTimes(1);
    const [url, target] = open.mock.calls[0];
    expect(target).toBe('_blank');
    const address = new URL(String(url));
    expect(address.protocol).toBe('mailto:');
    expect(address.searchParams.get('subject')).toBe('ZELVORANT Human Review Request');
    expect(address.searchParams.get('body')).toBe(
      [
        'Please review the AI-generated output and routing decision for my account.',
        userLine,
        'Timestamp: 2026-05-04T03:02:01.123Z',
      ].join('\r\n'),
    );
    expect(String(url)).toContain('subject=ZELVORANT%20Human%20Review%20Request');
    expect(screen.getByText('Human review request draft opened in your email client.')).toBeInTheDocument();
  });
});
