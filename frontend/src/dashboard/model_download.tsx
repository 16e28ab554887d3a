import { useEffect, useRef, useState } from 'react';
import { App, eventsOn, isRecord } from '../bridge';
import { clampPercent, percentFigure } from '../format';
import { failureText } from '../failure';
import { DownloadFigures, readDownloadBytes, type DownloadBytes } from '../ui/download_figures';
import { IndeterminateBar, ProgressBar, Spinner } from '../ui/spinner';

const kPrepareEvent = 'ollama:prepare';
const kTitle = 'AI model needed';
const kDownloadButton = 'Download model';
const kCancelButton = 'Cancel';
const kCancelling = 'Cancelling…';
const kReady = 'The model is ready. You can start mining now.';
const kCancelled = 'Download cancelled. You can start it again at any time.';
const kDownloadFailed = 'The model could not be downloaded.';
const kProgressLabel = 'Model download progress';
const kConnectingRegistry = 'Connecting to registry…';

export function missingModelText(model: string): string {
  return `The AI model ${model} is not on this computer yet. Download it here, then start mining.`;
}

type State = 'offer' | 'running' | 'cancelling' | 'ready' | 'cancelled' | 'failed';

// The app's own download of a missing model, with its progress, size, speed and time left. It runs
// the same preparation as the first launch and follows its "ollama:prepare" reports.
export function ModelDownload({ model, onReady }: { model: string; onReady: () => void }) {
  const [state, setState] = useState<State>('offer');
  const [message, setMessage] = useState('');
  const [percent, setPercent] = useState(-1);
  const [bytes, setBytes] = useState<DownloadBytes | null>(null);
  const [failure, setFailure] = useState('');
  const live = useRef(true);
  const cancelled = useRef(false);

  useEffect(() => {
    live.current = true;
    const off = eventsOn(kPrepareEvent, (...args: unknown[]) => {
      const payload = args[0];
      if (!isRecord(payload)) return;
      if (typeof payload.message === 'string') setMessage(payload.message);
      setPercent(payload.phase === 'pulling' && typeof payload.percent === 'number' ? payload.percent : -1);
      setBytes(readDownloadBytes(payload));
    });
    return () => {
      live.current = false;
      off();
    };
  }, []);

  const download = async () => {
    cancelled.current = false;
    setFailure('');
    setPercent(-1);
    setBytes(null);
    setState('running');
    try {
      await App.PrepareLocalInferenceForLaunch();
      if (!live.current) return;
      setState('ready');
      onReady();
    } catch (err) {
      if (!live.current) return;
      if (cancelled.current) {
        setState('cancelled');
      } else {
        setFailure(failureText(err, kDownloadFailed));
        setState('failed');
      }
    }
  };

  const cancel = async () => {
    cancelled.current = true;
    setState('cancelling');
    await App.CancelLocalInference().catch(() => undefined);
  };

  const running = state === 'running' || state === 'cancelling';
  const value = clampPercent(percent);
  return (
    <section className="card model-download" aria-label={kTitle}>
      <h2 className="card__title">{kTitle}</h2>
      <p className="text-muted">{missingModelText(model)}</p>
      {running && (
        <div className="model-download__progress">
          <p className="mono" role="status" aria-live="polite">
            {message}
          </p>
          {percent >= 0 ? (
            <>
              <ProgressBar label={kProgressLabel} value={value} />
              <p className="mono" data-testid="model-download-percent">
                {percentFigure(value)}%
              </p>
            </>
          ) : (
            <>
              <IndeterminateBar label={kProgressLabel} />
              <p className="caption">{kConnectingRegistry}</p>
            </>
          )}
          <DownloadFigures bytes={bytes} />
          <button
            type="button"
            className="btn btn-ghost"
            onClick={() => void cancel()}
            disabled={state === 'cancelling'}
          >
            {state === 'cancelling' && <Spinner />}
            {state === 'cancelling' ? kCancelling : kCancelButton}
          </button>
        </div>
      )}
      {state === 'ready' && <p className="text-green">{kReady}</p>}
      {state === 'cancelled' && <p className="text-muted">{kCancelled}</p>}
      {state === 'failed' && (
        <p className="text-red" role="alert">
          {failure}
        </p>
      )}
      {(state === 'offer' || state === 'cancelled' || state === 'failed') && (
        <button type="button" className="btn btn-accent" onClick={() => void download()}>
          {kDownloadButton}
        </button>
      )}
    </section>
  );
}
