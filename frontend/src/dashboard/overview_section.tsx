import { memo, useEffect, useState } from 'react';
import { App, type HardwareProfileDTO, type MiningStatus } from '../bridge';
import { clampPercent, groupThousands, textOrDash, vramText } from '../format';
import { IndeterminateBar, ProgressBar, Spinner } from '../ui/spinner';
import { useEncryptedChannel } from '../task_channel';

const kDash = '—';
// Before the first answer the figures are not zero, they are not known yet.
const kLoading = 'Loading…';
const kSectionLabel = 'Overview';
const kThroughputTitle = 'Inference throughput';
const kTotalTokensCaption = 'Total tokens generated';
const kNetworkLabel = 'Network:';
const kConnected = 'Connected';
const kDisconnected = 'Disconnected';
const kStartMining = 'Start Mining';
const kStop = 'Stop';
const kMiningProgressLabel = 'Mining state change in progress';
const kScoreTitle = 'Node capability score';
const kDeviceTitle = 'Device profile';
const kRefreshHardware = 'Refresh hardware profile';
const kRowOS = 'OS';
const kRowGPU = 'GPU';
const kRowVRAM = 'VRAM';
const kPipelineTitle = 'Workload pipeline';
// The encryption claims hold only for a TLS task channel; otherwise the plain words say so.
const kPipelineText =
  'Master Node routing and local inference. Traffic is encrypted; task prompts are not shown in the UI.';
const kPipelineTextPlain =
  'Master Node routing and local inference. Traffic to the Master Node is not encrypted; task prompts are not shown in the UI.';
const kAssignmentBox = 'Current assignment';
const kAssignmentCaption = 'Assignment ID';
const kOperationalTitle = 'Operational status';
const kOperationalSubline = 'Encrypted channel · No payload preview';
const kOperationalSublinePlain = 'Not encrypted · No payload preview';
const kSignInLabel = 'Sign-in:';
const kLocalNotVerified = 'local, not verified';
const kPipelineProgressLabel = 'Workload pipeline progress';
const kPoweredBy = 'Powered by ZELVORANT AI';
const kComplianceTitle = 'Compliance & Support';
const kComplianceText = 'Need a manual check on an automated outcome? Submit a review request.';
const kReviewButton = 'Request Human Review';
const kPhaseProcessing = 'processing';
const kBadgeActive = 'Active';
const kBadgeAcquiring = 'Acquiring';
const kBadgeStandby = 'Standby';
const kBadgeOffline = 'Offline';
const kResolving = 'Resolving assignment…';
const kAwaiting = 'Awaiting next assignment';
const kConnectToView = 'Connect to view assignments';

interface Assignment {
  badge: string;
  tone: 'green' | 'amber' | 'grey' | 'dark';
  text: string;
  hover?: string;
}

// The worker's waiting state after failures: when it tries again and how many computed results
// still wait for the Master Node. Empty when there is nothing to tell.
export function retryLine(status: MiningStatus | null, nowMs: number): string {
  const parts: string[] = [];
  const at = status?.nextTryAt ?? 0;
  if (at > 0) parts.push(`Next try in ${Math.max(0, Math.ceil((at - nowMs) / 1000))} s`);
  const waiting = status?.pendingResults ?? 0;
  if (waiting > 0) parts.push(`${waiting} ${waiting === 1 ? 'result' : 'results'} waiting to be submitted`);
  return parts.join(' · ');
}

export function assignmentOf(status: MiningStatus | null, on: boolean): Assignment {
  const taskId = (status?.currentTaskId ?? '').trim();
  if (taskId !== '') return { badge: kBadgeActive, tone: 'green', text: taskId, hover: taskId };
  if (on && status?.phase === kPhaseProcessing)
    return { badge: kBadgeAcquiring, tone: 'amber', text: kResolving };
  if (on) return { badge: kBadgeStandby, tone: 'grey', text: kAwaiting };
  return { badge: kBadgeOffline, tone: 'dark', text: kConnectToView };
}

export interface OverviewProps {
  status: MiningStatus | null;
  profile: HardwareProfileDTO | null;
  miningOn: boolean;
  busy: boolean;
  miningBusy: boolean;
  busyLabel: string;
  hwRefreshing: boolean;
  // True until the first hardware answer (or both failures) has arrived.
  profileLoading?: boolean;
  reviewNote: string;
  onToggleMining: () => void;
  onRefreshHardware: () => void;
  onRequestReview: () => void;
}

// Whether the task channel is TLS and whether the sign-in was confirmed by the Master Node.
function useChannelAndSignIn(): { encrypted: boolean; localOnly: boolean } {
  const encrypted = useEncryptedChannel();
  const [localOnly, setLocalOnly] = useState(false);
  useEffect(() => {
    let live = true;
    App.Session()
      .then((s) => {
        if (live) setLocalOnly(s?.verification === kLocalNotVerified);
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);
  return { encrypted, localOnly };
}

interface MiningCardProps {
  totalTokens: number | null;  // null until the first status
  connected: boolean | null;   // likewise
  localOnly: boolean;
  on: boolean;
  busy: boolean;
  miningBusy: boolean;
  busyLabel: string;
  onToggleMining: () => void;
}

// The throughput card with the mining button: drawn again only when one of its figures or the
// button's state changes, not for every progress report of a running task.
const MiningCard = memo(function MiningCard(props: MiningCardProps) {
  const { totalTokens, connected, on } = props;
  const loading = totalTokens === null || connected === null;
  return (
    <div className="card overview__wide">
      <div className="card__head">
        <h2 className="card__title">{kThroughputTitle}</h2>
        <div className="throughput">
          <span
            className={`throughput__value mono${loading ? ' is-loading' : ''}`}
            data-testid="total-tokens"
            aria-busy={loading}
          >
            {loading ? kLoading : groupThousands(totalTokens)}
          </span>
          <span className="throughput__caption">{kTotalTokensCaption}</span>
        </div>
      </div>
      <p className="network-state">
        {kNetworkLabel}{' '}
        <span className={connected ? 'text-green' : 'text-muted'} data-testid="network-state">
          {loading ? kLoading : connected ? kConnected : kDisconnected}
        </span>
      </p>
      {props.localOnly && (
        <p className="network-state" data-testid="sign-in-verification">
          {kSignInLabel} <span className="text-amber">{kLocalNotVerified}</span>
        </p>
      )}
      <button
        type="button"
        className={`btn btn-mining ${on ? 'btn-danger' : 'btn-accent'}`}
        onClick={props.onToggleMining}
        disabled={props.busy}
        data-testid="mining-button"
      >
        {props.miningBusy && <Spinner />}
        {props.miningBusy ? props.busyLabel : on ? kStop : kStartMining}
      </button>
      {props.miningBusy && <IndeterminateBar label={kMiningProgressLabel} />}
    </div>
  );
});

export function OverviewSection(props: OverviewProps) {
  const { status, profile, miningOn: on } = props;
  const statusLoading = status === null;
  const hwLoading = profile === null && props.profileLoading === true;
  const hwText = (text: string) => (hwLoading ? kLoading : text);
  const { encrypted, localOnly } = useChannelAndSignIn();
  const assignment = assignmentOf(status, on);
  const progress = clampPercent(status?.progress ?? 0);
  const retry = retryLine(status, Date.now());
  return (
    <section className="overview" aria-label={kSectionLabel}>
      <MiningCard
        totalTokens={statusLoading ? null : (status.totalTokens ?? 0)}
        connected={statusLoading ? null : status.connected === true}
        localOnly={localOnly}
        on={on}
        busy={props.busy}
        miningBusy={props.miningBusy}
        busyLabel={props.busyLabel}
        onToggleMining={props.onToggleMining}
      />

      <div className="card">
        <h2 className="card__title">{kScoreTitle}</h2>
        <p className="score mono" data-testid="hardware-score">
          {profile ? String(profile.hardware_score ?? 0) : hwText(kDash)}
        </p>
      </div>

      <div className="card">
        <div className="card__head">
          <h2 className="card__title">{kDeviceTitle}</h2>
          <button
            type="button"
            className="icon-button"
            aria-label={kRefreshHardware}
            title={kRefreshHardware}
            onClick={props.onRefreshHardware}
            disabled={props.hwRefreshing}
          >
            <svg viewBox="0 0 24 24" width="16" height="16" aria-hidden="true">
              <path
                d="M20 12a8 8 0 1 1-2.34-5.66M20 4v5h-5"
                fill="none"
                stroke="currentColor"
                strokeWidth="2"
                strokeLinecap="round"
                strokeLinejoin="round"
              />
            </svg>
          </button>
        </div>
        <div className={`device-rows${props.hwRefreshing ? ' device-rows--dim' : ''}`} aria-busy={props.hwRefreshing}>
          <dl>
            <div className="device-row">
              <dt>{kRowOS}</dt>
              <dd className="mono" data-testid="device-os">{hwText(textOrDash(profile?.os))}</dd>
            </div>
            <div className="device-row">
              <dt>{kRowGPU}</dt>
              <dd className="mono" data-testid="device-gpu">{hwText(textOrDash(profile?.gpu_model))}</dd>
            </div>
            <div className="device-row">
              <dt>{kRowVRAM}</dt>
              <dd className="mono" data-testid="device-vram">{hwText(vramText(profile))}</dd>
            </div>
          </dl>
          {props.hwRefreshing && (
            <div className="device-rows__cover">
              <Spinner />
            </div>
          )}
        </div>
      </div>

      <div className="card overview__wide">
        <h2 className="card__title">{kPipelineTitle}</h2>
        <p className="text-muted" data-testid="pipeline-text">
          {encrypted ? kPipelineText : kPipelineTextPlain}
        </p>
        <div className="pipeline">
          <div className="assignment" role="group" aria-label={kAssignmentBox}>
            <p className="caption">{kAssignmentCaption}</p>
            <span className={`badge badge--${assignment.tone}`} data-testid="assignment-badge">
              {assignment.badge}
            </span>
            <p className="assignment__text mono" title={assignment.hover} data-testid="assignment-text">
              {assignment.text}
            </p>
          </div>
          <div className="operational">
            <p className="operational__title">{kOperationalTitle}</p>
            <p className="caption" data-testid="channel-security">
              {encrypted ? kOperationalSubline : kOperationalSublinePlain}
            </p>
            <ProgressBar label={kPipelineProgressLabel} value={progress} variant="thin" />
            <p className="activity mono" aria-live="polite" data-testid="activity-line">
              {status ? status.activityMessage : kLoading}
            </p>
            {retry !== '' && (
              <p className="caption mono" data-testid="retry-line">
                {retry}
              </p>
            )}
            <p className="caption">{kPoweredBy}</p>
          </div>
        </div>
      </div>

      <div className="card overview__wide">
        <h2 className="card__title">{kComplianceTitle}</h2>
        <p className="text-muted">{kComplianceText}</p>
        <button type="button" className="btn btn-ghost" onClick={props.onRequestReview}>
          {kReviewButton}
        </button>
        {props.reviewNote && <p className="text-green review-note">{props.reviewNote}</p>}
      </div>
    </section>
  );
}
