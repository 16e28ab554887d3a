import { useEffect, useRef, useState } from 'react';
import { backgroundVideoUrl } from '../settings';
import { isRecord } from '../bridge';
import { clampPercent, percentFigure } from '../format';
import { StatusLogo } from '../ui/logo';
import { IndeterminateBar, ProgressBar, Spinner } from '../ui/spinner';
import { Slogan } from '../ui/slogan';
import { DownloadFigures, readDownloadBytes, type DownloadBytes } from '../ui/download_figures';
import { isOllamaMissing, OllamaMissing } from './ollama_missing';

const kOverlayLabel = 'Launch preparation';
const kDefaultMessage = 'Initializing HELM…';
const kModelPrefix = 'Model · ';
const kConnectingRegistry = 'Connecting to registry…';
const kRepairButton = 'Automatically Repair & Restart AI Engine';
const kRepairBusy = 'Repairing AI engine…';
const kCancel = 'Cancel';
const kCancelling = 'Cancelling…';
const kTryAgain = 'Try again';
const kStepsLabel = 'Repair steps';
const kLogTitle = 'Last lines of the engine log';
const kNoLog = 'The engine has not written a log yet.';
const kProgressLabel = 'Model download progress';
const kPhasePulling = 'pulling';
const kIndeterminatePhases = new Set(['checking', 'repairing', 'ready', 'skipped_mock']);

export type OverlayPhase = 'visible' | 'exiting' | 'gone';

export interface PrepareStatus {
  phase: string;
  percent: number;
  message: string;
  model?: string;
  showRepair: boolean;
  bytes?: DownloadBytes | null;
}

export const kInitialPrepareStatus: PrepareStatus = {
  phase: 'checking',
  percent: -1,
  message: 'Starting HELM…',
  model: undefined,
  showRepair: false,
};

// Reads one "ollama:prepare" payload; anything that is not a record is ignored (null).
export function readPreparePayload(payload: unknown): PrepareStatus | null {
  if (!isRecord(payload)) return null;
  const p = payload;
  return {
    phase: typeof p.phase === 'string' ? p.phase : '',
    percent: typeof p.percent === 'number' ? p.percent : -1,
    message: typeof p.message === 'string' ? p.message : '',
    model: typeof p.model === 'string' ? p.model : undefined,
    showRepair: p.showRepair === true,
    bytes: readDownloadBytes(p),
  };
}

function BackgroundVideo() {
  const [failed, setFailed] = useState(false);
  const ref = useRef<HTMLVideoElement>(null);
  useEffect(() => {
    // React sets `muted` as a property only; autoplay policies look at the attribute too.
    const video = ref.current;
    if (video) {
      video.muted = true;
      video.defaultMuted = true;
    }
  }, []);
  const url = backgroundVideoUrl();
  if (!url || failed) return null;
  return (
    <video
      ref={ref}
      className="launch__video"
      src={url}
      autoPlay
      loop
      muted
      playsInline
      aria-hidden="true"
      onError={() => setFailed(true)}
    />
  );
}

function ProgressTrack({ status }: { status: PrepareStatus }) {
  const pulling = status.phase === kPhasePulling;
  if (pulling && status.percent >= 0) {
    const value = clampPercent(status.percent);
    return (
      <div className="launch__progress">
        <ProgressBar label={kProgressLabel} value={value} />
        <p className="launch__percent" data-testid="launch-percent">
          {percentFigure(value)}%
        </p>
        <DownloadFigures bytes={status.bytes ?? null} />
      </div>
    );
  }
  if (kIndeterminatePhases.has(status.phase) || pulling) {
    return (
      <div className="launch__progress">
        <IndeterminateBar label={kProgressLabel} />
        {pulling && <p className="launch__registry">{kConnectingRegistry}</p>}
      </div>
    );
  }
  return (
    <div className="launch__progress">
      <div className="progress-track" data-testid="launch-track-empty" />
    </div>
  );
}

export interface LaunchOverlayProps {
  phase: OverlayPhase;
  status: PrepareStatus;
  repairShown: boolean;
  repairBusy: boolean;
  repairError: string;
  onRepair: () => void;
  // A preparation or repair is running (it can be cancelled), or being cancelled.
  running?: boolean;
  cancelling?: boolean;
  onCancel?: () => void;
  onTryAgain?: () => void;
  // The repair's steps so far, oldest first.
  steps?: readonly string[];
  // The engine's last log lines after a failure; null while not asked.
  engineLog?: readonly string[] | null;
}

// The repair reports each step as it begins ("Starting…") and, when one does not go as planned,
// its outcome right after it ("Service manager unavailable — …."): the outcome is shown on its step
// instead of a tick.
export function repairSteps(steps: readonly string[]): Array<{ text: string; outcome: string }> {
  const out: Array<{ text: string; outcome: string }> = [];
  for (const text of steps) {
    const last = out[out.length - 1];
    if (last && !last.outcome && last.text.endsWith('…') && !text.endsWith('…')) last.outcome = text;
    else out.push({ text, outcome: '' });
  }
  return out;
}

export function LaunchOverlay(props: LaunchOverlayProps) {
  const { phase, status, repairShown, repairBusy, repairError, onRepair } = props;
  const steps = props.steps ?? [];
  if (phase === 'gone') return null;
  const pulling = status.phase === kPhasePulling;
  const ollamaMissing = repairShown && isOllamaMissing(status.message, repairError);
  return (
    <section
      className={`launch${phase === 'exiting' ? ' launch--exiting' : ''}`}
      aria-label={kOverlayLabel}
      aria-busy={phase === 'visible' && !repairShown}
      data-phase={phase}
    >
      <div className="launch__backdrop" aria-hidden="true" />
      <BackgroundVideo />
      <div className="launch__veil" aria-hidden="true" />
      <div className="launch__vignette" aria-hidden="true" />
      <div className="launch__content">
        <Slogan large />
        <div className="launch__badge">
          <span className="launch__ring launch__ring--gold" aria-hidden="true" />
          <span className="launch__ring launch__ring--blue" aria-hidden="true" />
          <span className="launch__glow" aria-hidden="true" />
          <StatusLogo withLabel={false} large />
        </div>
        <p className="launch__message" role="status" aria-live="polite">
          {status.message || kDefaultMessage}
        </p>
        {pulling && status.model && (
          <p className="launch__model">
            {kModelPrefix}
            {status.model}
          </p>
        )}
        <ProgressTrack status={status} />
        {steps.length > 0 && (
          <ol className="launch__steps" aria-label={kStepsLabel}>
            {repairSteps(steps).map((step, i, all) => (
              <li
                key={`${i}-${step.text}`}
                className={step.outcome ? 'is-failed' : i === all.length - 1 ? 'is-current' : 'is-done'}
              >
                {step.text}
                {step.outcome && <span className="launch__outcome"> {step.outcome}</span>}
              </li>
            ))}
          </ol>
        )}
        {props.running && props.onCancel && (
          <button
            type="button"
            className="btn btn-ghost launch__cancel"
            onClick={props.onCancel}
            disabled={props.cancelling}
          >
            {props.cancelling && <Spinner />}
            {props.cancelling ? kCancelling : kCancel}
          </button>
        )}
        {!pulling && !repairShown && (
          <div className="launch__dots" aria-hidden="true" data-testid="launch-dots">
            <span />
            <span />
            <span />
          </div>
        )}
        {ollamaMissing && <OllamaMissing onCheckAgain={props.onTryAgain} busy={repairBusy} />}
        {repairShown && !ollamaMissing && (
          <div className="launch__repair">
            <button
              type="button"
              className="btn btn-gold"
              onClick={onRepair}
              disabled={repairBusy}
            >
              {repairBusy && <Spinner />}
              {repairBusy ? kRepairBusy : kRepairButton}
            </button>
            {props.onTryAgain && (
              <button type="button" className="btn btn-ghost" onClick={props.onTryAgain} disabled={repairBusy}>
                {kTryAgain}
              </button>
            )}
            {repairError && (
              <p className="launch__repair-error" role="alert">
                {repairError}
              </p>
            )}
          </div>
        )}
        {repairShown && props.engineLog && (
          <section className="launch__log" aria-label={kLogTitle}>
            <p className="caption">{kLogTitle}</p>
            {props.engineLog.length > 0 ? (
              // Scrolls when long: reachable with the keyboard so its lines can be read.
              <pre className="mono" data-testid="engine-log" tabIndex={0} aria-label={kLogTitle}>
                {props.engineLog.join('\n')}
              </pre>
            ) : (
              <p className="caption">{kNoLog}</p>
            )}
          </section>
        )}
      </div>
    </section>
  );
}
