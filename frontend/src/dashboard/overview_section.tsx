import { memo, useEffect, useState } from 'react';
import { App, type HardwareProfileDTO, type MiningStatus } from '../bridge';
import { clampPercent, groupThousands, osText, textOrDash, vramText } from '../format';
import { IndeterminateBar, ProgressBar, Spinner } from '../ui/spinner';
import { useEncryptedChannel } from '../task_channel';
import { TemperatureRows } from './temperature_panel';
import type { MiningState } from './mining_state';

const kDash = '—';
// Before the first answer the figures are not zero, they are not known yet.
const kLoading = 'Loading…';
const kSectionLabel = 'Overview';
const kThroughputTitle = 'Inference throughput';
const kTotalTokensCaption = 'Total tokens generated';
const kStateLabel = 'Status:';
const kStartMining = 'Start mining';
const kStop = 'Stop mining';
const kMiningProgressLabel = 'Mining state change in progress';
const kScoreTitle = 'Node capability score';
// The profiler rates a machine from 0 to 1000.
const kScoreScale = 'of 1000';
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
  // The one reading of the worker's state that the header's chip shows too.
  state: MiningState;
  profile: HardwareProfileDTO | null;
  busy: boolean;
  miningBusy: boolean;
  busyLabel: string;
  hwRefreshing: boolean;
  // True until the first hardware answer (or both failures) has arrived.
  profileLoading?: boolean;
  // The mining button's click (it ignores clicks while busy: the button is never disabled, so it
  // keeps the focus). This and the other callbacks keep their identity for the page's life.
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

interface ThroughputCardProps {
  totalTokens: number | null; // null until the first status
  stateLabel: string;
  stateTone: MiningState['tone'];
  stateDetail: string;
  localOnly: boolean;
  on: boolean;
  busy: boolean;
  miningBusy: boolean;
  busyLabel: string;
  onToggleMining: () => void;
}

// Every card below is memoised on plain values: a status report redraws only the cards whose
// figures it changed (a running task's progress touches the pipeline card alone).

export const ThroughputCard = memo(function ThroughputCard(props: ThroughputCardProps) {
  const { totalTokens, on } = props;
  const loading = totalTokens === null;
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
        {kStateLabel}{' '}
        <span className={`text-${props.stateTone === 'grey' ? 'muted' : props.stateTone}`} data-testid="network-state">
          {loading ? kLoading : props.stateLabel}
        </span>
        {!loading && props.stateDetail && (
          <span className="network-state__detail" data-testid="state-detail">
            {' '}
            {props.stateDetail}
          </span>
        )}
      </p>
      {props.localOnly && (
        <p className="network-state" data-testid="sign-in-verification">
          {kSignInLabel} <span className="text-amber">{kLocalNotVerified}</span>
        </p>
      )}
      <button
        type="button"
        className={`btn btn-mining ${on ? 'btn-danger' : 'btn-accent'}`}
        aria-disabled={props.busy}
        onClick={props.onToggleMining}
        data-testid="mining-button"
      >
        {props.miningBusy && <Spinner />}
        {props.miningBusy ? props.busyLabel : on ? kStop : kStartMining}
      </button>
      {props.miningBusy && <IndeterminateBar label={kMiningProgressLabel} />}
    </div>
  );
});

const ScoreCard = memo(function ScoreCard({ score, text }: { score: number | null; text: string }) {
  return (
    <div className="card">
      <h2 className="card__title">{kScoreTitle}</h2>
      <p className="score mono" data-testid="hardware-score">
        {score !== null ? String(score) : text}
        {score !== null && <span className="score__scale"> {kScoreScale}</span>}
      </p>
    </div>
  );
});

interface DeviceCardProps {
  profile: HardwareProfileDTO | null;
  loading: boolean;
  refreshing: boolean;
  onRefresh: () => void;
}

const DeviceCard = memo(function DeviceCard({ profile, loading, refreshing, onRefresh }: DeviceCardProps) {
  const hwText = (text: string) => (loading ? kLoading : text);
  return (
    <div className="card">
      <div className="card__head">
        <h2 className="card__title">{kDeviceTitle}</h2>
        <button
          type="button"
          className="icon-button"
          aria-label={kRefreshHardware}
          title={kRefreshHardware}
          onClick={onRefresh}
          disabled={refreshing}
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
      <div className={`device-rows${refreshing ? ' device-rows--dim' : ''}`} aria-busy={refreshing}>
        <dl>
          <div className="device-row">
            <dt>{kRowOS}</dt>
            <dd className="mono" data-testid="device-os">{hwText(osText(profile?.os))}</dd>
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
        <TemperatureRows />
        {refreshing && (
          <div className="device-rows__cover">
            <Spinner />
          </div>
        )}
      </div>
    </div>
  );
});

interface PipelineCardProps {
  encrypted: boolean;
  badge: string;
  tone: Assignment['tone'];
  text: string;
  hover?: string;
  progress: number;
  activity: string | null; // null until the first status
  retry: string;
}

const PipelineCard = memo(function PipelineCard(props: PipelineCardProps) {
  const { encrypted } = props;
  return (
    <div className="card overview__wide">
      <h2 className="card__title">{kPipelineTitle}</h2>
      <p className="text-muted" data-testid="pipeline-text">
        {encrypted ? kPipelineText : kPipelineTextPlain}
      </p>
      <div className="pipeline">
        <div className="assignment" role="group" aria-label={kAssignmentBox}>
          <p className="caption">{kAssignmentCaption}</p>
          <span className={`badge badge--${props.tone}`} data-testid="assignment-badge">
            {props.badge}
          </span>
          <p className="assignment__text mono" title={props.hover} data-testid="assignment-text">
            {props.text}
          </p>
        </div>
        <div className="operational">
          <p className="operational__title">{kOperationalTitle}</p>
          <p className="caption" data-testid="channel-security">
            {encrypted ? kOperationalSubline : kOperationalSublinePlain}
          </p>
          <ProgressBar label={kPipelineProgressLabel} value={props.progress} variant="thin" />
          <p className="activity mono" aria-live="polite" data-testid="activity-line">
            {props.activity ?? kLoading}
          </p>
          {props.retry !== '' && (
            <p className="caption mono" data-testid="retry-line">
              {props.retry}
            </p>
          )}
          <p className="caption">{kPoweredBy}</p>
        </div>
      </div>
    </div>
  );
});

const ComplianceCard = memo(function ComplianceCard({ onRequestReview }: { onRequestReview: () => void }) {
  return (
    <div className="card overview__wide">
      <h2 className="card__title">{kComplianceTitle}</h2>
      <p className="text-muted">{kComplianceText}</p>
      <button type="button" className="btn btn-ghost" onClick={onRequestReview}>
        {kReviewButton}
      </button>
    </div>
  );
});

export function OverviewSection(props: OverviewProps) {
  const { status, profile, state } = props;
  const on = state.action === 'stop';
  const hwLoading = profile === null && props.profileLoading === true;
  const { encrypted, localOnly } = useChannelAndSignIn();
  const assignment = assignmentOf(status, on);
  return (
    <section className="overview" aria-label={kSectionLabel}>
      <ThroughputCard
        totalTokens={status === null ? null : (status.totalTokens ?? 0)}
        stateLabel={state.label}
        stateTone={state.tone}
        stateDetail={state.detail}
        localOnly={localOnly}
        on={on}
        busy={props.busy}
        miningBusy={props.miningBusy}
        busyLabel={props.busyLabel}
        onToggleMining={props.onToggleMining}
      />
      <ScoreCard score={profile ? (profile.hardware_score ?? 0) : null} text={hwLoading ? kLoading : kDash} />
      <DeviceCard profile={profile} loading={hwLoading} refreshing={props.hwRefreshing} onRefresh={props.onRefreshHardware} />
      <PipelineCard
        encrypted={encrypted}
        badge={assignment.badge}
        tone={assignment.tone}
        text={assignment.text}
        hover={assignment.hover}
        progress={clampPercent(status?.progress ?? 0)}
        activity={status ? status.activityMessage : null}
        retry={retryLine(status, Date.now())}
      />
      <ComplianceCard onRequestReview={props.onRequestReview} />
    </section>
  );
}
