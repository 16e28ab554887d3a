import { useEffect, useId, useState, type ReactNode } from 'react';

const kDetails = 'Details';
export const kToastMs = 8000;

// One condition the user should know about, in the page's flow (never over content): a plain
// sentence, the actions that help, and the raw text behind a disclosure. It stays while the
// condition lasts; the owner removes it when the condition ends.
export function Banner(props: {
  tone: 'amber' | 'red' | 'sky';
  title: string;
  text: string;
  details?: string;
  testId?: string;
  children?: ReactNode;
}) {
  const detailsId = useId();
  return (
    <div className={`alert alert--${props.tone}`} role="alert" data-testid={props.testId}>
      <div className="alert__body">
        <p className="alert__title">{props.title}</p>
        {props.text && <p className="alert__text">{props.text}</p>}
        {(props.children || props.details) && (
          <div className="alert__actions">
            {props.children}
            {props.details && (
              <details className="alert__details">
                <summary aria-controls={detailsId}>{kDetails}</summary>
                <p className="alert__raw mono" id={detailsId}>
                  {props.details}
                </p>
              </details>
            )}
          </div>
        )}
      </div>
    </div>
  );
}

// A passing message: its close button comes first, Escape closes it, and it closes by itself after
// a while unless the pointer or the keyboard is on it.
export function Toast(props: { title: string; text: string; closeLabel: string; onClose: () => void }) {
  const { onClose } = props;
  const [held, setHeld] = useState(false);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !document.querySelector('[role="dialog"]')) onClose();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [onClose]);
  useEffect(() => {
    if (held) return;
    const id = setTimeout(onClose, kToastMs);
    return () => clearTimeout(id);
  }, [held, onClose]);
  return (
    <div
      className="alert alert--sky"
      role="status"
      onMouseEnter={() => setHeld(true)}
      onMouseLeave={() => setHeld(false)}
      onFocus={() => setHeld(true)}
      onBlur={() => setHeld(false)}
    >
      <button type="button" className="alert__close" aria-label={props.closeLabel} onClick={onClose}>
        <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
          <path d="M3 3l10 10M13 3L3 13" stroke="currentColor" strokeWidth="2" strokeLinecap="round" />
        </svg>
      </button>
      <div className="alert__body">
        <p className="alert__title">{props.title}</p>
        <p className="alert__text">{props.text}</p>
      </div>
    </div>
  );
}
