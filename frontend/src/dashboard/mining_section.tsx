import './mining.css';
import { HistoryCard } from './history_chart';
import { MiningSettingsPanel } from './mining_settings';

const kHeading = 'Mining';

export function MiningSection({ tasksCompleted }: { tasksCompleted?: number }) {
  return (
    <section className="mining-section">
      <div className="section-head">
        <h2 className="section-head__title">{kHeading}</h2>
      </div>
      <div className="mining-section__grid">
        <MiningSettingsPanel />
        <HistoryCard refreshKey={tasksCompleted} />
      </div>
    </section>
  );
}
