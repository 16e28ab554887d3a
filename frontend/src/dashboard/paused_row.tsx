import type { MiningStatus } from '../bridge';

const kPaused = 'Paused';

// The row the overview shows while the mining policy holds new tasks back.
export function PausedRow({ status }: { status: MiningStatus | null }) {
  if (!status?.paused) return null;
  return (
    <p className="paused-row" role="status" data-testid="paused-row">
      <span className="paused-row__dot" aria-hidden="true" />
      {status.pausedReason || kPaused}
    </p>
  );
}
