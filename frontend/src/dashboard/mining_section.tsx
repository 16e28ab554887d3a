import './mining.css';
import { HistoryCard } from './history_chart';
import { MiningSettingsPanel } from './mining_settings';

const kHeading = 'Mining settings';
const kHistoryHeading = 'History';

export function MiningSection() {
  return (
    <section className="mining-section" aria-labelledby="mining-section-title">
      <div className="section-head">
        <h2 className="section-head__title" id="mining-section-title">
          {kHeading}
        </h2>
      </div>
      <div className="mining-section__grid">
        <MiningSettingsPanel />
      </div>
    </section>
  );
}

// tasksCompleted: the status's task count; the history reloads when it moves.
export function HistorySection({ tasksCompleted }: { tasksCompleted?: number }) {
  return (
    <section className="mining-section" aria-labelledby="history-section-title">
      <div className="section-head">
        <h2 className="section-head__title" id="history-section-title">
          {kHistoryHeading}
        </h2>
      </div>
      <div className="mining-section__grid">
        <HistoryCard refreshKey={tasksCompleted} />
      </div>
    </section>
  );
}
