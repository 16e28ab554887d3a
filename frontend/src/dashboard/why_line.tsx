import './activity.css';
import { useEffect, useReducer, useRef } from 'react';
import { App, isRecord, type MiningStatus, type MiningWhy } from '../bridge';

// The buttons the app offers for a reason, by the name of the action.
export const kFixLabels: Record<string, string> = {
  repair_engine: 'Repair the engine',
  download_model: 'Download the model',
  sign_in: 'Sign in',
  try_now: 'Try now',
  open_settings: 'Open settings',
};
const kNextTry = 'Next try at ';
const kWhyLabel = 'Why the node is not computing';
// The worker's code for "no task yet", and how long that wait must last after a task to be told.
const kWaitingForWork = 'waiting_for_work';
export const kHoldWaitingMs = 1500;

// The status's why, or null when absent or not of the expected shape.
export function readWhy(status: MiningStatus | null): MiningWhy | null {
  const w = status?.why;
  if (!isRecord(w) || typeof w.code !== 'string' || typeof w.text !== 'string') return null;
  const fix = typeof w.fix === 'string' && w.fix in kFixLabels ? w.fix : null;
  return {
    code: w.code,
    text: w.text,
    fix,
    nextTryAt: typeof w.nextTryAt === 'number' ? w.nextTryAt : undefined,
    queueSize: typeof w.queueSize === 'number' ? w.queueSize : undefined,
  };
}

// One line under the mining state: why no task is being computed, and the button that fixes it.
export function WhyLine({
  status,
  busy,
  onFix,
}: {
  status: MiningStatus | null;
  busy?: boolean;
  onFix: (fix: string) => void;
}) {
  const why = readWhy(status);
  const computing = status?.why === null;
  // When a status last said a task was being computed.
  const computedAt = useRef(0);
  useEffect(() => {
    if (computing) computedAt.current = Date.now();
  });
  // The wait for the next task right after one (a fraction of a second while tasks keep coming)
  // is not worth a line that flashes with every task: it shows once it has lasted kHoldWaitingMs.
  const held =
    why !== null && why.code === kWaitingForWork && why.fix === null && Date.now() - computedAt.current < kHoldWaitingMs;
  const [, wake] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    if (!held) return;
    const id = setTimeout(wake, kHoldWaitingMs - (Date.now() - computedAt.current));
    return () => clearTimeout(id);
  }, [held, status]);
  if (!why || held) {
    // A task is being computed (the worker says so with a null reason), or was a moment ago. The
    // line keeps its place, empty, so the cards under it do not move with every task.
    if (computing || held) return <div className="why-line why-line--slot" aria-hidden="true" />;
    return null;
  }
  const nextTry =
    why.nextTryAt && why.nextTryAt > 0
      ? kNextTry + new Date(why.nextTryAt).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' })
      : '';
  return (
    <section className="why-line" aria-label={kWhyLabel} data-testid="why-line" data-code={why.code}>
      <p className="why-line__text" role="status">
        {why.text}
        {nextTry && <span className="why-line__next"> {nextTry}</span>}
      </p>
      {why.fix && (
        <button
          type="button"
          className="btn btn-ghost why-line__fix"
          disabled={busy}
          onClick={() => onFix(why.fix as string)}
          data-testid="why-fix"
        >
          {kFixLabels[why.fix]}
        </button>
      )}
    </section>
  );
}

// What the dashboard lends a fix: where to go, how to show the model download, how to read the
// status again, and whether mining is on.
export interface FixContext {
  navigate: (to: string) => void;
  showModelDownload: (model: string) => void;
  reload: () => Promise<void>;
  miningOn: boolean;
}

// Runs the action a reason names. Failures surface through the status the worker reports next.
export async function runFix(fix: string, ctx: FixContext): Promise<void> {
  switch (fix) {
    case 'repair_engine':
      await App.RepairLocalAIEngine().catch(() => undefined);
      break;
    case 'download_model': {
      const local = await App.CheckLocalModel().catch(() => null);
      if (local && !local.installed) ctx.showModelDownload(local.model);
      break;
    }
    case 'sign_in':
      ctx.navigate('/');
      return;
    case 'open_settings':
      ctx.navigate('/dashboard/mining');
      return;
    case 'try_now':
      // A fresh start ends the wait after failures at once.
      if (ctx.miningOn) await App.StopMining().catch(() => undefined);
      await App.StartMining().catch(() => undefined);
      break;
  }
  await ctx.reload().catch(() => undefined);
}
