import { Profiler } from 'react';
import { render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { MiningStatus } from '../bridge';
import { HelmApp } from '../app';
import { kHoldWaitingMs } from './why_line';
import { advance, flush, idleStatus, installFakeBridge, signedIn, steadyTimeAndLocale } from '../test/fake_bridge';

// The throughput card is the only caller of groupThousands on the overview: each call is one
// drawing of that card.
const drawn = vi.hoisted(() => ({ throughputCard: 0 }));
vi.mock('../format', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../format')>();
  return {
    ...actual,
    groupThousands: (n: number) => {
      drawn.throughputCard++;
      return actual.groupThousands(n);
    },
  };
});

beforeEach(() => steadyTimeAndLocale());

const running: MiningStatus = {
  ...idleStatus,
  connected: true,
  listening: true,
  phase: 'processing',
  progress: 40,
  totalTokens: 1500,
  tasksCompleted: 3,
  currentTaskId: 't-4',
  activityMessage: 'Ollama · zv-model:1b',
  why: null,
};

// The whole interface at the overview, with a counter of the commits React makes for it.
async function openOverview() {
  const fake = installFakeBridge({ Session: () => signedIn, GetMiningStatus: () => running });
  const commits = { count: 0 };
  window.location.hash = '#/dashboard';
  render(
    <Profiler id="app" onRender={() => commits.count++}>
      <HelmApp />
    </Profiler>,
  );
  await flush();
  return { fake, commits };
}

describe('drawing while mining', () => {
  it('draws the throughput card only when its figures change', async () => {
    const { fake } = await openOverview();
    expect(screen.getByTestId('total-tokens')).toHaveTextContent((1500).toLocaleString());
    const before = drawn.throughputCard;

    // A running task's progress: the pipeline card follows, the throughput card is not drawn.
    fake.emit('mining:update', { ...running, progress: 55, activityMessage: 'Ollama · zv-model:1b · 12 s' });
    await flush(1);
    expect(screen.getByRole('progressbar', { name: 'Workload pipeline progress' })).toHaveAttribute('aria-valuenow', '55');
    expect(screen.getByTestId('activity-line')).toHaveTextContent('Ollama · zv-model:1b · 12 s');
    expect(drawn.throughputCard).toBe(before);

    // A credited task moves the total: drawn once more.
    fake.emit('mining:update', { ...running, progress: 100, totalTokens: 1530, tasksCompleted: 4, currentTaskId: '' });
    await flush(1);
    expect(screen.getByTestId('total-tokens')).toHaveTextContent((1530).toLocaleString());
    expect(drawn.throughputCard).toBe(before + 1);
  });

  it('commits nothing for a status equal to the one shown, its reason included', async () => {
    const why = { code: 'waiting_for_task', text: 'Waiting for a task from the Master Node.', fix: null };
    const { fake, commits } = await openOverview();
    fake.emit('mining:update', { ...running, currentTaskId: '', why });
    await flush();
    expect(screen.getByTestId('why-line')).toHaveTextContent('Waiting for a task from the Master Node.');
    const cards = drawn.throughputCard;
    // The same report again, each time a new object (the poll answering what an event brought).
    // React may render the screen once more to find the state unchanged; after that, nothing.
    const again = () => fake.emit('mining:update', { ...running, currentTaskId: '', why: { ...why } });
    again();
    await flush(1);
    const settled = commits.count;
    for (let i = 0; i < 3; i++) {
      again();
      await flush(1);
    }
    expect(commits.count).toBe(settled);
    expect(drawn.throughputCard).toBe(cards);
  });

  it('keeps the place of the reason line while a task is computed, and tells a wait after one once it lasts', async () => {
    const { fake } = await openOverview();
    const why = { code: 'waiting_for_work', text: 'Waiting for the Master Node.', fix: null };
    const waiting = { ...running, phase: 'listening', currentTaskId: '', why };
    const overview = screen.getByRole('region', { name: 'Overview' });
    // What precedes the overview: the reason line, or its empty place.
    const before = () => overview.previousElementSibling;
    const slot = () => {
      expect(screen.queryByTestId('why-line')).toBeNull();
      expect(before()).toHaveClass('why-line', 'why-line--slot');
      expect(before()).toHaveAttribute('aria-hidden', 'true');
    };
    slot();
    // The pause between two tasks: not told.
    fake.emit('mining:update', waiting);
    await advance(kHoldWaitingMs - 500);
    slot();
    fake.emit('mining:update', running);
    await advance(400);
    slot();
    // A wait that lasts is told, in the same place.
    fake.emit('mining:update', waiting);
    await advance(kHoldWaitingMs);
    expect(before()).toHaveAttribute('data-testid', 'why-line');
    expect(screen.getByTestId('why-line')).toHaveTextContent('Waiting for the Master Node.');
    // Any other reason is told at once.
    fake.emit('mining:update', running);
    await flush();
    slot();
    fake.emit('mining:update', { ...waiting, why: { code: 'results_pending', text: '1 result waits.', fix: 'try_now' } });
    await flush();
    expect(screen.getByTestId('why-line')).toHaveTextContent('1 result waits.');
  });
});
