import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { MiningStatus } from '../bridge';
import { kUnreachable, plainError } from '../plain_error';
import { Banner, kToastMs, Toast } from './alerts';
import { miningState, type MiningStateKind } from './mining_state';

const kNow = 1_700_000_000_000;
const idle: MiningStatus = {
  connected: false,
  listening: false,
  totalTokens: 0,
  tasksCompleted: 0,
  phase: 'idle',
  progress: 0,
  activityMessage: 'Idle',
  currentTaskId: '',
};
const live: MiningStatus = { ...idle, connected: true, listening: true, activityMessage: 'Connected · Listening' };

describe('mining state model', () => {
  // One reading drives the chip, the card and the button: each row is what all three show.
  const cases: Array<[string, MiningStatus | null, string, MiningStateKind, string, string, 'start' | 'stop']> = [
    ['no status yet', null, '', 'not-mining', 'Not mining', 'Start mining to take tasks from the Master Node.', 'start'],
    ['signed in, never started', idle, '', 'not-mining', 'Not mining', 'Start mining to take tasks from the Master Node.', 'start'],
    ['a start that failed', idle, "Can't reach the Master Node.", 'error', 'Error', "Can't reach the Master Node.", 'start'],
    ['registering', { ...idle, listening: true }, '', 'connecting', 'Connecting', 'Registering with the Master Node…', 'stop'],
    ['mining', live, '', 'mining', 'Mining', 'Connected to the Master Node, taking tasks.', 'stop'],
    // The Master Node went away: the worker still counts as connected, but waits for its next try.
    ['master down', { ...live, activityMessage: 'Connection error — retrying…', nextTryAt: kNow + 4200 }, '', 'reconnecting', 'Reconnecting', 'Cannot reach the Master Node. Next try in 5 s.', 'stop'],
    ['next try due', { ...live, nextTryAt: kNow - 10 }, '', 'reconnecting', 'Reconnecting', 'Cannot reach the Master Node. Trying again now…', 'stop'],
    ['paused by the schedule', { ...live, paused: true, pausedReason: 'Paused until Sat 00:00' }, '', 'paused', 'Paused', 'until Sat 00:00', 'stop'],
    ['paused on battery', { ...live, paused: true, pausedReason: 'Paused — on battery' }, '', 'paused', 'Paused', 'on battery', 'stop'],
    // A stale start error does not outlive a worker that runs.
    ['running despite an old error', live, 'old', 'mining', 'Mining', 'Connected to the Master Node, taking tasks.', 'stop'],
  ];
  it.each(cases)('%s', (_name, status, error, kind, label, detail, action) => {
    const s = miningState(status, error, kNow);
    expect([s.kind, s.label, s.detail, s.action]).toEqual([kind, label, detail, action]);
    // Green is kept for mining that works; nothing else is drawn in it.
    expect(s.tone === 'green').toBe(kind === 'mining');
  });
});

describe('plain errors', () => {
  it.each([
    ['a transport error', 'register worker: rpc error: code = Unavailable desc = dial tcp 127.0.0.1:1: connect: connection refused', undefined, kUnreachable, true],
    ['the code wins over the words', 'something odd', 'unreachable', kUnreachable, true],
    ['a 401', 'session HTTP 401: {"error":"invalid session"}', undefined, 'Your session has ended — sign in again', true],
    ['the back end already plain', 'Your session has ended — sign in again', undefined, 'Your session has ended — sign in again', false],
    ['other text, capitalised', 'ollama: model missing', undefined, 'Ollama: model missing', false],
    ['nothing said', '', undefined, 'Could not change mining state.', false],
  ])('%s', (_name, text, code, plain, hasDetails) => {
    const failure = code ? Object.assign(new Error(text), { code }) : new Error(text);
    const p = plainError(failure, 'Could not change mining state.');
    expect(p.text).toBe(plain);
    expect(p.details !== '').toBe(hasDetails);
    if (hasDetails) expect(p.details).toBe(text);
  });
});

describe('error banner', () => {
  it('says the condition plainly and keeps the raw text behind Details', () => {
    const raw = 'register worker: rpc error: code = Unavailable desc = dial tcp';
    render(
      <Banner tone="red" title="Cannot start mining" text={kUnreachable} details={raw}>
        <button type="button">Try again</button>
      </Banner>,
    );
    const banner = screen.getByRole('alert');
    expect(banner).toHaveTextContent("Cannot start mining");
    expect(banner).toHaveTextContent(kUnreachable);
    const details = banner.querySelector('details') as HTMLDetailsElement;
    expect(details.open).toBe(false);
    expect(screen.getByText('Details').tagName).toBe('SUMMARY');
    expect(details).toHaveTextContent(raw);
    expect(screen.getByRole('button', { name: 'Try again' })).toBeInTheDocument();
  });

  it('has no disclosure when there is nothing more to tell', () => {
    render(<Banner tone="amber" title="EU AI consent" text="Consent required to continue in EU regions." />);
    expect(screen.getByRole('alert').querySelector('details')).toBeNull();
  });
});

describe('toast', () => {
  it('closes with Escape, by itself after a while, and its close button comes first', () => {
    vi.useFakeTimers();
    try {
      const closed = vi.fn();
      const { unmount } = render(<Toast title="Node activation notice" text="t" closeLabel="Dismiss" onClose={closed} />);
      const box = screen.getByRole('status');
      expect(box.querySelector('button')).toBe(box.firstElementChild);
      fireEvent.keyDown(document, { key: 'Escape' });
      expect(closed).toHaveBeenCalledTimes(1);
      vi.advanceTimersByTime(kToastMs);
      expect(closed).toHaveBeenCalledTimes(2);
      unmount();
    } finally {
      vi.useRealTimers();
    }
  });
});
