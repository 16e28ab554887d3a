import { useCallback, useEffect, useRef, useState } from 'react';
import { App, type NetworkSummaryDTO } from '../bridge';
import { failureText } from '../failure';
import {
  activeWindowMinutes,
  assignmentsText,
  firstRows,
  fixed,
  rateText,
  groupThousands,
  localDateTime,
} from '../format';
import { Spinner } from '../ui/spinner';

export const kNetworkRefreshMs = 8000;

const kDash = '—';
const kHeading = 'Network overview';
const kSubline = 'Live performance metrics for all devices registered under your account.';
const kRefresh = 'Refresh';
const kBannerLead = 'Assignment activity · ';
const kBannerTail = ' across online nodes.';
const kOnlineTitle = 'Online nodes';
const kContactLead = 'Contact within the last';
const kMinutesSep = 'minutes · ';
const kEnrolled = ' enrolled';
const kScoreTitle = 'Aggregate capability score';
const kScoreNote = 'Combined hardware score for nodes currently online';
const kUptimeTitle = 'Mean availability';
const kUptimeNote = 'Rolling availability average across all registered devices';
const kPowTitle = 'Proof of Useful Work';
const kPowLead = 'Token-based compute earnings · rate locked at $';
const kPowTail = '/token.';
const kTokensGenerated = ' tokens generated';
const kEstimateTitle = 'Estimated value (USD)';
const kEstimateNote = 'Score-based projection. Not a statement of actual or guaranteed compensation.';
const kPerDay = 'per day';
const kHourlyLead = 'Indicative hourly equivalent: $';
const kDownlineTitle = 'Downline active nodes';
const kDownlineNote = 'Active nodes in your referral network, updated in real time.';
const kDownlineEmpty = 'No network members detected yet.';
const kNodesTitle = 'Registered compute nodes';
const kNodesNote = 'All devices registered to compute on the ZELVORANT network under your account.';
const kColStatus = 'Status';
const kColAccelerator = 'Accelerator';
const kColCapability = 'Capability';
const kColLastContact = 'Last contact';
const kOnline = 'Online';
const kOffline = 'Offline';
const kNodesEmpty =
  'No devices registered yet. Install the ZELVORANT node client on your hardware to start contributing compute.';

function num(value: number | null | undefined): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

export function NetworkSection() {
  const [summary, setSummary] = useState<NetworkSummaryDTO | null>(null);
  const [error, setError] = useState('');
  const [answered, setAnswered] = useState(false);
  const mounted = useRef(true);

  const load = useCallback(async () => {
    setError('');
    try {
      const next = await App.GetNetworkSummary();
      if (mounted.current) setSummary(next);
    } catch (err) {
      if (mounted.current) {
        setSummary(null);
        setError(failureText(err, ''));
      }
    } finally {
      if (mounted.current) setAnswered(true);
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    void load();
    const id = setInterval(() => void load(), kNetworkRefreshMs);
    return () => {
      mounted.current = false;
      clearInterval(id);
    };
  }, [load]);

  return (
    <section className="network" aria-label={kHeading}>
      <div className="section-head">
        <div>
          <h1 className="section-head__title">{kHeading}</h1>
          <p className="text-muted">{kSubline}</p>
        </div>
        <button type="button" className="btn btn-ghost" onClick={() => void load()} disabled={!answered}>
          {!answered && <Spinner />}
          {kRefresh}
        </button>
      </div>
      {error && (
        <div className="warn-box" role="alert">
          {error}
        </div>
      )}
      {!answered && (
        <div className="section-loading">
          <Spinner size="large" />
        </div>
      )}
      {summary && <SummaryView summary={summary} />}
    </section>
  );
}

function SummaryView({ summary }: { summary: NetworkSummaryDTO }) {
  const downline = firstRows(summary.downline_nodes);
  const nodes = summary.nodes ?? [];
  return (
    <>
      <p className="banner" data-testid="assignment-banner">
        {kBannerLead}
        {assignmentsText(num(summary.assignments_in_progress))}
        {kBannerTail}
      </p>
      <div className="grid-3">
        <div className="card">
          <h2 className="card__title">{kOnlineTitle}</h2>
          <p className="stat mono">{num(summary.active_nodes)}</p>
          <p className="caption" data-testid="online-window">
            {kContactLead} {activeWindowMinutes(summary.active_window_seconds)} {kMinutesSep}
            {num(summary.registered_nodes)}
            {kEnrolled}
          </p>
        </div>
        <div className="card">
          <h2 className="card__title">{kScoreTitle}</h2>
          <p className="stat mono">{groupThousands(num(summary.total_network_score))}</p>
          <p className="caption">{kScoreNote}</p>
        </div>
        <div className="card">
          <h2 className="card__title">{kUptimeTitle}</h2>
          <p className="stat mono">{fixed(summary.avg_uptime_pct, 1)}%</p>
          <p className="caption">{kUptimeNote}</p>
        </div>
      </div>
      <div className="grid-2">
        <div className="card">
          <h2 className="card__title">{kPowTitle}</h2>
          <p className="caption">
            {kPowLead}
            {rateText(summary.token_rate_usd, 5)}
            {kPowTail}
          </p>
          <p className="stat mono">${fixed(summary.token_earnings_usd, 4)}</p>
          <p className="caption">
            {groupThousands(num(summary.total_tokens_generated))}
            {kTokensGenerated}
          </p>
        </div>
        <div className="card">
          <h2 className="card__title">{kEstimateTitle}</h2>
          <p className="caption">{kEstimateNote}</p>
          <p className="stat mono">
            ${fixed(summary.estimated_daily_usd, 2)} <span className="caption">{kPerDay}</span>
          </p>
          <p className="caption">
            {kHourlyLead}
            {/* Never a run of zeros beside a daily figure that is not zero. */}
            {rateText(summary.estimated_hourly_usd, 4)}
          </p>
        </div>
      </div>
      <div className="card">
        <h2 className="card__title">{kDownlineTitle}</h2>
        <p className="caption">{kDownlineNote}</p>
        {downline.length === 0 ? (
          <p className="text-muted">{kDownlineEmpty}</p>
        ) : (
          <ul className="downline" aria-label={kDownlineTitle}>
            {downline.map((row, i) => (
              <li key={`${row.user_id}-${i}`} className="downline__row">
                <span className="mono">{row.user_id}</span>
                <span className="mono">{num(row.active_nodes)}</span>
              </li>
            ))}
          </ul>
        )}
      </div>
      <div className="card">
        <h2 className="card__title">{kNodesTitle}</h2>
        <p className="caption">{kNodesNote}</p>
        <table className="nodes" aria-label={kNodesTitle}>
          <thead>
            <tr>
              <th>{kColStatus}</th>
              <th>{kColAccelerator}</th>
              <th>{kColCapability}</th>
              <th>{kColLastContact}</th>
            </tr>
          </thead>
          <tbody>
            {nodes.length === 0 ? (
              <tr>
                <td colSpan={4} className="text-muted">
                  {kNodesEmpty}
                </td>
              </tr>
            ) : (
              nodes.map((node, i) => (
                <tr key={node.id || i}>
                  <td>
                    <span className={`pill ${node.online ? 'pill--green' : 'pill--grey'}`}>
                      {node.online ? kOnline : kOffline}
                    </span>
                  </td>
                  <td className="mono">{node.gpu_model || kDash}</td>
                  <td className="mono">{num(node.hardware_score)}</td>
                  <td className="mono">{localDateTime(node.last_seen_at)}</td>
                </tr>
              ))
            )}
          </tbody>
        </table>
      </div>
    </>
  );
}
