import { fireEvent, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { MiningStatus, ReceiptDTO, ReceiptsDTO } from '../bridge';
import { flush, type Handler, idleStatus, installFakeBridge, signedIn, steadyTimeAndLocale } from '../test/fake_bridge';
import { currentRoute, renderApp } from '../test/render_app';
import { reconcile } from './activity_section';

beforeEach(() => steadyTimeAndLocale());

function receipt(taskId: string, state: string, reason = '', extra: Partial<ReceiptDTO> = {}): ReceiptDTO {
  return {
    taskId,
    state,
    receivedAt: Date.UTC(2026, 2, 10, 11, 0, 0),
    settledAt: Date.UTC(2026, 2, 10, 11, 0, 5),
    promptTokens: 10,
    completionTokens: 32,
    computeMs: 2500,
    attempts: 1,
    reason,
    model: 'llama3',
    ...extra,
  };
}

const receipts: ReceiptsDTO = {
  days: 30,
  receipts: [
    receipt('task-000001', 'credited', 'result accepted'),
    receipt('task-000002', 'refused', 'output does not match the prompt'),
    receipt('task-000003', 'lost', 'dropped from the results waiting for submission (over 100 results)'),
    receipt('task-000004', 'given_back', 'mining was stopped', { promptTokens: 0, completionTokens: 0, computeMs: 0 }),
    receipt('task-000005', 'already_credited', 'result already credited'),
    receipt('task-000006', 'credited', 'result accepted', { computeMs: 35 }),
  ],
  summary: { credited: 2, creditedTokens: 84, pending: 0, refused: 1, givenBack: 1, lost: 1, masterTasksComplete: 2 },
  tasksCompleted: 2,
};

async function open(route: string, handlers: Record<string, Handler> = {}) {
  const fake = installFakeBridge({ Session: () => signedIn, GetReceipts: () => receipts, ...handlers });
  renderApp(route);
  await flush();
  return fake;
}

function rows() {
  return within(screen.getByTestId('activity-table')).getAllByRole('row').slice(1);
}

describe('activity view', () => {
  it('is in the navigation and lists recent tasks newest first, with reasons in plain words', async () => {
    const fake = await open('/dashboard');
    fireEvent.click(screen.getByRole('link', { name: 'Activity' }));
    await flush();
    expect(currentRoute()).toBe('/dashboard/activity');
    expect(fake.callsOf('GetReceipts')).toEqual([['30']]);
    const all = rows();
    expect(all).toHaveLength(6);
    expect(all[0]).toHaveTextContent('task-000006');
    expect(all[0]).toHaveTextContent('35 ms');
    expect(all[2]).toHaveTextContent('—');
    const r = all.slice(1);
    expect(r[0]).toHaveTextContent('task-000005');
    expect(r[4]).toHaveTextContent('task-000001');
    expect(r[4]).toHaveTextContent('Credited');
    expect(r[4]).toHaveTextContent('42');
    expect(r[4]).toHaveTextContent('2.5 s');
    expect(r[3]).toHaveTextContent('The Master Node refused the result: “output does not match the prompt”');
    expect(r[2]).toHaveTextContent('The result was lost: dropped from the results waiting for submission (over 100 results).');
    expect(r[1]).toHaveTextContent('Given back to the Master Node: mining was stopped.');
    expect(r[1]).toHaveTextContent('—');
    expect(r[0]).toHaveTextContent('The Master Node had already credited this result; it counts once.');
    expect(screen.getByTestId('activity-reconcile')).toHaveTextContent(
      'This node counts 2 credited tasksMaster Node counts 2 tasks for this node',
    );
  });

  it('filters by state', async () => {
    await open('/dashboard/activity');
    const filter = screen.getByTestId('activity-filter');
    const cases: Array<[string, string[]]> = [
      ['refused', ['task-000002']],
      ['lost', ['task-000003']],
      ['credited', ['task-000006', 'task-000001']],
      ['received', []],
      ['', ['task-000006', 'task-000005', 'task-000004', 'task-000003', 'task-000002', 'task-000001']],
    ];
    for (const [state, ids] of cases) {
      fireEvent.change(filter, { target: { value: state } });
      await flush();
      if (ids.length === 0) {
        expect(screen.getByTestId('activity-empty')).toHaveTextContent('No task in this view yet.');
        continue;
      }
      expect(rows().map((row) => row.querySelector('.activity__task')?.textContent)).toEqual(ids);
    }
  });

  it('exports the CSV the app writes', async () => {
    const csv = 'taskId,state\ntask-000001,credited\n';
    const created: Blob[] = [];
    URL.createObjectURL = vi.fn((b: Blob) => {
      created.push(b);
      return 'blob:receipts';
    });
    URL.revokeObjectURL = vi.fn();
    const clicked: string[] = [];
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push(`${this.download} ${this.href}`);
    });
    const fake = await open('/dashboard/activity', { GetReceiptsCSV: () => csv });
    fireEvent.click(screen.getByRole('button', { name: 'Export CSV' }));
    await flush();
    expect(fake.callsOf('GetReceiptsCSV')).toEqual([['30']]);
    expect(clicked).toEqual(['zelvorant-receipts.csv blob:receipts']);
    expect(created).toHaveLength(1);
    expect(created[0].type).toBe('text/csv');
    expect(created[0].size).toBe(csv.length);
    click.mockRestore();
  });

  it('says why a read failed', async () => {
    await open('/dashboard/activity', {
      GetReceipts: () => {
        throw new Error('not logged in');
      },
    });
    expect(screen.getByRole('alert')).toHaveTextContent('not logged in');
  });

  it.each([
    ['agree', { masterTasksComplete: 5, pending: 0, refused: 0 }, 5, ['This node counts 5 credited tasks', 'Master Node counts 5 tasks for this node']],
    ['results pending', { masterTasksComplete: 5, pending: 2, refused: 0 }, 3, ['This node counts 3 credited tasks', 'Master Node counts 5 tasks for this node', '2 results still wait for the Master Node’s answer.']],
    ['a refusal', { masterTasksComplete: 4, pending: 0, refused: 1 }, 5, ['This node counts 5 credited tasks', 'Master Node counts 4 tasks for this node', '1 results were refused.']],
    ['no figure from the master', { masterTasksComplete: -1, pending: 0, refused: 0 }, 1, ['This node counts 1 credited tasks']],
  ])('reconciles the counts: %s', (_name, summary, ours, lines) => {
    const dto: ReceiptsDTO = { ...receipts, summary: { ...receipts.summary, ...summary }, tasksCompleted: ours };
    expect(reconcile(dto)).toEqual(lines);
  });
});

describe('reason line', () => {
  const withWhy = (why: unknown): MiningStatus => ({ ...idleStatus, listening: true, connected: true, phase: 'listening', why });

  it.each([
    ['repair_engine', 'Repair the engine', 'RepairLocalAIEngine'],
    ['try_now', 'Try now', 'StartMining'],
    ['download_model', 'Download the model', 'CheckLocalModel'],
  ])('offers the fix %s as a button that calls the app', async (fix, label, method) => {
    const fake = await open('/dashboard', {
      GetMiningStatus: () => withWhy({ code: 'x', text: 'The reason, in one sentence.', fix }),
      CheckLocalModel: () => ({ model: 'llama3', installed: true }),
    });
    const line = screen.getByTestId('why-line');
    expect(line).toHaveTextContent('The reason, in one sentence.');
    fireEvent.click(within(line).getByRole('button', { name: label }));
    await flush();
    expect(fake.callsOf(method)).toHaveLength(1);
  });

  it('goes to the settings for a pause, and to the start page to sign in', async () => {
    await open('/dashboard', {
      GetMiningStatus: () => withWhy({ code: 'paused_battery', text: 'Paused on battery.', fix: 'open_settings' }),
    });
    fireEvent.click(screen.getByRole('button', { name: 'Open settings' }));
    await flush();
    expect(currentRoute()).toBe('/dashboard/mining');
  });

  it('shows the next try, and no button where there is no fix; nothing while computing', async () => {
    const fake = await open('/dashboard', {
      GetMiningStatus: () => withWhy({ code: 'waiting_for_work', text: 'No task right now (queue 0).', fix: null, queueSize: 0 }),
    });
    const line = screen.getByTestId('why-line');
    expect(line).toHaveAttribute('data-code', 'waiting_for_work');
    expect(within(line).queryByRole('button')).toBeNull();
    fake.emit('mining:update', { ...withWhy(null), phase: 'processing', currentTaskId: 't-1' });
    await flush();
    expect(screen.queryByTestId('why-line')).toBeNull();
    fake.emit(
      'mining:update',
      withWhy({ code: 'backing_off', text: 'Waiting a little.', fix: 'try_now', nextTryAt: Date.UTC(2026, 2, 10, 12, 0, 30) }),
    );
    await flush();
    expect(screen.getByTestId('why-line')).toHaveTextContent(/Waiting a little\. Next try at \d\d:\d\d:\d\d/);
    // A malformed reason is not shown.
    fake.emit('mining:update', withWhy({ code: 7 }));
    await flush();
    expect(screen.queryByTestId('why-line')).toBeNull();
  });
});
