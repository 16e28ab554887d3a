import { useEffect, useState } from 'react';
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
  // The mining button's click and its busy mark (never disabled, so it keeps the focus).
  toggleProps: { 'aria-disabled': boolean; onClick: () => void };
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

export function OverviewSection(props: OverviewProps) {
  const { status, profile, state } = props;
  const on = state.action === 'stop';
  const statusLoading = status === null;
  const hwLoading = profile === null && props.profileLoading === true;
  const hwText = (text: string) => (hwLoading ? kLoading : text);
  const { encrypted, localOnly } = useChannelAndSignIn();
  const assignment = assignmentOf(status, on);
  const progress = clampPercent(status?.progress ?? 0);
  const retry = retryLine(status, Date.now());
  return (
    <section className="overview" aria-label={kSectionLabel}>
      <div className="card overview__wide">
        <div className="card__head">
          <h2 className="card__title">{kThroughputTitle}</h2>
          <div className="throughput">
            <span
              className={`throughput__value mono${statusLoading ? ' is-loading' : ''}`}
              data-testid="total-tokens"
              aria-busy={statusLoading}
            >
              {statusLoading ? kLoading : groupThousands(status.totalTokens ?? 0)}
            </span>
            <span className="throughput__caption">{kTotalTokensCaption}</span>
          </div>
        </div>
        <p className="network-state">
          {kStateLabel}{' '}
          <span className={`text-${state.tone === 'grey' ? 'muted' : state.tone}`} data-testid="network-state">
            {statusLoading ? kLoading : state.label}
          </span>
          {!statusLoading && state.detail && (
            <span className="network-state__detail" data-testid="state-detail">
              {' '}
              {state.detail}
            </span>
          )}
        </p>
        {localOnly && (
          <p className="network-state" data-testid="sign-in-verification">
            {kSignInLabel} <span className="text-amber">{kLocalNotVerified}</span>
          </p>
        )}
        <button
          type="button"
          className={`btn btn-mining ${on ? 'btn-danger' : 'btn-accent'}`}
          {...props.toggleProps}
          data-testid="mining-button"
        >
          {props.miningBusy && <Spinner />}
          {props.miningBusy ? props.busyLabel : on ? kStop : kStartMining}
        </button>
        {props.miningBusy && <IndeterminateBar label={kMiningProgressLabel} />}
      </div>

      <div className="card">
        <h2 className="card__title">{kScoreTitle}</h2>
        <p className="score mono" data-testid="hardware-score">
          {profile ? String(profile.hardware_score ?? 0) : hwText(kDash)}
          {profile && <span className="score__scale"> {kScoreScale}</span>}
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
      </div>
    </section>
  );
}
