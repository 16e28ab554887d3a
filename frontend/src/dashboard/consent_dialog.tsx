import { useEffect, useId, useRef } from 'react';

const kTitle = 'EU AI consent';
const kText =
  'I understand that the services provided involve AI-generated content and decentralized computing.';
const kDecline = 'Decline';
const kAgree = 'I Agree';

// Modal with no way out but its two buttons.
export function ConsentDialog({ onAgree, onDecline }: { onAgree: () => void; onDecline: () => void }) {
  const titleId = useId();
  const textId = useId();
  const agreeRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    agreeRef.current?.focus();
  }, []);
  return (
    <div className="modal-backdrop">
      <div
        className="modal card"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={textId}
      >
        <h2 id={titleId} className="modal__title">
          {kTitle}
        </h2>
        <p id={textId} className="modal__text">
          {kText}
        </p>
        <div className="modal__actions">
          <button type="button" className="btn btn-ghost" onClick={onDecline}>
            {kDecline}
          </button>
          <button type="button" className="btn btn-accent" onClick={onAgree} ref={agreeRef}>
            {kAgree}
          </button>
        </div>
      </div>
    </div>
  );
}
