import { useCallback, useEffect, useState } from 'react';
import { App, type AboutDTO, type LogsDTO } from '../bridge';
import { failureText } from '../failure';
import { Spinner } from '../ui/spinner';
import './support.css';

// Help & logs: the version, the start at login, the client's and the engine's logs, and a
// diagnostics bundle to send with a problem report.
const kHeading = 'Help & logs';
const kSubline = 'What to send when something goes wrong, and how ZELVORANT HELM starts.';
const kAboutTitle = 'About';
const kVersionLead = 'ZELVORANT HELM version ';
const kAutostartLabel = 'Start ZELVORANT HELM when I log in';
const kAutostartNote = 'Off unless you turn it on. The local AI engine keeps its own service either way.';
const kLogsTitle = 'Logs';
const kClientTab = 'Client log';
const kEngineTab = 'Engine log';
const kNoLines = 'Nothing logged yet.';
const kCopy = 'Copy';
const kCopied = 'Copied';
const kOpenFolder = 'Open folder';
const kRefresh = 'Refresh';
const kDiagTitle = 'Diagnostics';
const kDiagNote =
  'One file with versions, system, settings, status and the last lines of both logs. Passwords and tokens are left out and e-mail addresses appear only as a hash.';
const kSaveDiag = 'Save diagnostics';
const kSavedLead = 'Saved to ';
const kLoadFailed = 'Could not read the logs.';
const kSaveFailed = 'Could not save the diagnostics.';
const kAutostartFailed = 'Could not change the start at login.';
const kOpenFailed = 'Could not open the folder.';

type Which = 'client' | 'engine';

export function SupportSection() {
  const [about, setAbout] = useState<AboutDTO | null>(null);
  const [logs, setLogs] = useState<LogsDTO | null>(null);
  const [which, setWhich] = useState<Which>('client');
  const [error, setError] = useState('');
  const [saving, setSaving] = useState(false);
  const [savedPath, setSavedPath] = useState('');
  const [copied, setCopied] = useState(false);

  const loadLogs = useCallback(() => {
    App.GetLogs()
      .then((l) => setLogs(l))
      .catch((err: unknown) => setError(failureText(err, kLoadFailed)));
  }, []);

  useEffect(() => {
    App.GetAbout()
      .then((a) => setAbout(a))
      .catch(() => undefined);
    loadLogs();
  }, [loadLogs]);

  const shown = logs ? logs[which] : null;
  const lines = shown?.lines ?? [];

  const copy = () => {
    const text = lines.join('\n');
    void navigator.clipboard
      ?.writeText(text)
      .then(() => setCopied(true))
      .catch(() => undefined);
  };

  const toggleAutostart = (on: boolean) => {
    setError('');
    App.SetAutostart(on)
      .then((a) => setAbout(a))
      .catch((err: unknown) => setError(failureText(err, kAutostartFailed)));
  };

  const saveDiagnostics = () => {
    setError('');
    setSavedPath('');
    setSaving(true);
    App.SaveDiagnostics()
      .then((d) => setSavedPath(d.path))
      .catch((err: unknown) => setError(failureText(err, kSaveFailed)))
      .finally(() => setSaving(false));
  };

  const openFolder = () => {
    App.OpenLogsFolder().catch((err: unknown) => setError(failureText(err, kOpenFailed)));
  };

  return (
    <section className="support" aria-label={kHeading}>
      <div className="section-head">
        <div>
          <h1 className="section-head__title">{kHeading}</h1>
          <p className="text-muted">{kSubline}</p>
        </div>
      </div>
      {error && (
        <div className="warn-box" role="alert">
          {error}
        </div>
      )}
      <div className="card">
        <h2 className="card__title">{kAboutTitle}</h2>
        <p data-testid="app-version">
          {kVersionLead}
          {about?.version ?? '…'}
        </p>
        <label className="support__switch">
          <input
            type="checkbox"
            checked={about?.autostart ?? false}
            disabled={!about}
            onChange={(e) => toggleAutostart(e.target.checked)}
          />{' '}
          {kAutostartLabel}
        </label>
        <p className="caption">{kAutostartNote}</p>
      </div>
      <div className="card">
        <h2 className="card__title">{kLogsTitle}</h2>
        <div className="support__tabs" role="group" aria-label={kLogsTitle}>
          {(['client', 'engine'] as const).map((w) => (
            <button
              key={w}
              type="button"
              className={`btn ${which === w ? 'btn-accent' : 'btn-ghost'}`}
              aria-pressed={which === w}
              onClick={() => {
                setWhich(w);
                setCopied(false);
              }}
            >
              {w === 'client' ? kClientTab : kEngineTab}
            </button>
          ))}
          <button type="button" className="btn btn-ghost" onClick={loadLogs}>
            {kRefresh}
          </button>
          <button type="button" className="btn btn-ghost" onClick={copy} disabled={lines.length === 0}>
            {copied ? kCopied : kCopy}
          </button>
          <button type="button" className="btn btn-ghost" onClick={openFolder}>
            {kOpenFolder}
          </button>
        </div>
        {shown?.path && <p className="caption mono">{shown.path}</p>}
        {lines.length > 0 ? (
          <pre className="mono support__log" data-testid="log-lines" tabIndex={0}>
            {lines.join('\n')}
          </pre>
        ) : (
          <p className="caption">{kNoLines}</p>
        )}
      </div>
      <div className="card">
        <h2 className="card__title">{kDiagTitle}</h2>
        <p className="caption">{kDiagNote}</p>
        <button type="button" className="btn btn-accent" onClick={saveDiagnostics} disabled={saving}>
          {saving && <Spinner />}
          {kSaveDiag}
        </button>
        {savedPath && (
          <p role="status">
            {kSavedLead}
            <span className="mono">{savedPath}</span>
          </p>
        )}
      </div>
    </section>
  );
}
