// Shown on the launch screen instead of the repair button when no Ollama program is found: a
// repair cannot install it, so the screen says where to get it and offers to look again.
export const kOllamaMissingMark = 'Ollama is not installed';
export const kOllamaDownloadURL = 'https://ollama.com/download';
const kTitle = 'Ollama is needed';
const kBody =
  'ZELVORANT HELM answers tasks with Ollama, the local AI runtime, which is installed separately. Install it, then check again.';
const kGet = 'Get Ollama';
const kCheckAgain = 'Check again';

export function isOllamaMissing(...texts: (string | undefined)[]): boolean {
  return texts.some((t) => typeof t === 'string' && t.includes(kOllamaMissingMark));
}

export function OllamaMissing({ onCheckAgain, busy }: { onCheckAgain?: () => void; busy?: boolean }) {
  return (
    <div className="launch__repair" role="group" aria-label={kTitle}>
      <p className="launch__repair-error">{kBody}</p>
      <a className="btn btn-gold" href={kOllamaDownloadURL} target="_blank" rel="noreferrer">
        {kGet}
      </a>
      {onCheckAgain && (
        <button type="button" className="btn btn-ghost" onClick={onCheckAgain} disabled={busy}>
          {kCheckAgain}
        </button>
      )}
    </div>
  );
}
