import './activity.css';
import { useCallback, useEffect, useMemo, useState } from 'react';
import { App, type ReceiptDTO, type ReceiptsDTO } from '../bridge';
import { failureText } from '../failure';

const kTitle = 'Activity';
const kIntro = 'Every task this node received in the last 30 days, and how it ended.';
const kFilterLabel = 'Show';
const kAll = 'All tasks';
const kExport = 'Export CSV';
const kExportName = 'zelvorant-receipts.csv';
const kLoadFailed = 'Could not read the receipts.';
const kExportFailed = 'Could not export the receipts.';
const kNone = 'No task in this view yet.';
const kOurCount = 'This node counts %d credited tasks';
const kMasterCount = 'Master Node counts %d tasks for this node';
const kDiffPending = '%d results still wait for the Master Node’s answer.';
const kDiffRefused = '%d results were refused.';
const kDiffOther = 'The Master Node also counts tasks credited before these receipts, or on other computers.';
const kColumns = ['Task', 'State', 'Tokens', 'Compute', 'Received', 'Reason'];
export const kDays = 30;

// States in plain words, in the order the filter offers them.
export const kStateWords: Record<string, string> = {
  credited: 'Credited',
  already_credited: 'Credited earlier',
  kept: 'Waiting for submission',
  received: 'Computing',
  refused: 'Refused',
  given_back: 'Given back',
  lost: 'Lost',
};

function fill(format: string, n: number): string {
  return format.replace('%d', String(n));
}

// A receipt's reason as a person reads it.
export function reasonWords(r: ReceiptDTO): string {
  switch (r.state) {
    case 'refused':
      return r.reason ? `The Master Node refused the result: “${r.reason}”` : 'The Master Node refused the result.';
    case 'lost':
      return r.reason ? `The result was lost: ${r.reason}.` : 'The result was lost.';
    case 'given_back':
      return r.reason ? `Given back to the Master Node: ${r.reason}.` : 'Given back to the Master Node.';
    case 'already_credited':
      return 'The Master Node had already credited this result; it counts once.';
    case 'kept':
      return r.attempts > 0 ? `Submitted ${r.attempts}× so far; it is sent again until answered.` : '';
    default:
      return '';
  }
}

function seconds(ms: number): string {
  if (ms <= 0) return '—';
  return ms < 1000 ? `${ms} ms` : `${(ms / 1000).toFixed(1)} s`;
}

function when(ms: number): string {
  return ms > 0 ? new Date(ms).toLocaleString() : '—';
}

// How our count and the Master Node's compare, with the difference explained.
export function reconcile(dto: ReceiptsDTO): string[] {
  const s = dto.summary;
  const lines = [fill(kOurCount, dto.tasksCompleted)];
  if (s.masterTasksComplete < 0) return lines;
  lines.push(fill(kMasterCount, s.masterTasksComplete));
  if (s.masterTasksComplete === dto.tasksCompleted) return lines;
  if (s.pending > 0) lines.push(fill(kDiffPending, s.pending));
  if (s.refused > 0) lines.push(fill(kDiffRefused, s.refused));
  if (s.pending === 0 && s.refused === 0) lines.push(kDiffOther);
  return lines;
}

export function ActivitySection() {
  const [dto, setDto] = useState<ReceiptsDTO | null>(null);
  const [error, setError] = useState('');
  const [filter, setFilter] = useState('');

  const load = useCallback(async () => {
    try {
      setDto(await App.GetReceipts(kDays));
      setError('');
    } catch (err) {
      setError(failureText(err, kLoadFailed));
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

  const rows = useMemo(() => {
    const list = [...(dto?.receipts ?? [])].reverse(); // newest first
    return filter ? list.filter((r) => r.state === filter) : list;
  }, [dto, filter]);

  const exportCSV = async () => {
    try {
      const text = await App.GetReceiptsCSV(kDays);
      const url = URL.createObjectURL(new Blob([text], { type: 'text/csv' }));
      const a = document.createElement('a');
      a.href = url;
      a.download = kExportName;
      document.body.appendChild(a);
      a.click();
      a.remove();
      URL.revokeObjectURL(url);
    } catch (err) {
      setError(failureText(err, kExportFailed));
    }
  };

  return (
    <section className="card activity" data-testid="activity">
      <header className="activity__head">
        <h2>{kTitle}</h2>
        <p className="muted">{kIntro}</p>
      </header>
      {dto && (
        <div className="activity__reconcile" data-testid="activity-reconcile">
          {reconcile(dto).map((line) => (
            <p key={line}>{line}</p>
          ))}
        </div>
      )}
      <div className="activity__tools">
        <label>
          {kFilterLabel}{' '}
          <select value={filter} onChange={(e) => setFilter(e.target.value)} data-testid="activity-filter">
            <option value="">{kAll}</option>
            {Object.entries(kStateWords).map(([state, words]) => (
              <option key={state} value={state}>
                {words}
              </option>
            ))}
          </select>
        </label>
        <button type="button" className="btn btn-ghost" onClick={() => void exportCSV()} data-testid="activity-export">
          {kExport}
        </button>
      </div>
      {error && (
        <p className="page-error" role="alert">
          {error}
        </p>
      )}
      {rows.length === 0 ? (
        <p className="muted" data-testid="activity-empty">
          {kNone}
        </p>
      ) : (
        <table className="activity__table" data-testid="activity-table">
          <thead>
            <tr>
              {kColumns.map((c) => (
                <th key={c} scope="col">
                  {c}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {rows.map((r, i) => (
              <tr key={`${r.taskId}-${i}`} data-state={r.state}>
                <td className="activity__task">{r.taskId}</td>
                <td>
                  <span className={`state state--${r.state}`}>{kStateWords[r.state] ?? r.state}</span>
                </td>
                <td>{(r.promptTokens + r.completionTokens).toLocaleString()}</td>
                <td>{seconds(r.computeMs)}</td>
                <td>{when(r.receivedAt || r.settledAt)}</td>
                <td className="activity__reason">{reasonWords(r)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
