import { Dialog } from '../ui/dialog';

const kTitle = 'EU AI consent';
const kText =
  'I understand that the services provided involve AI-generated content and decentralized computing.';
const kDecline = 'Decline';
const kAgree = 'I Agree';

// Modal with no way out but its two buttons; Escape is "not now", the same as Decline.
export function ConsentDialog({ onAgree, onDecline }: { onAgree: () => void; onDecline: () => void }) {
  return (
    <Dialog title={kTitle} text={kText} onEscape={onDecline}>
      <button type="button" className="btn btn-ghost" onClick={onDecline}>
        {kDecline}
      </button>
      <button type="button" className="btn btn-accent" onClick={onAgree}>
        {kAgree}
      </button>
    </Dialog>
  );
}
