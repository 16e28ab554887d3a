import { memo, useEffect, useState } from 'react';
import { App } from '../bridge';
import { Banner } from './alerts';

// Start at login is the user's choice: offered once, after the first credited task (when the node
// has shown it works), never turned on unasked. The answer lives in the web view's storage, which
// the shell keeps across restarts; until answered, the offer comes back at the next start.

export const kAutostartOfferedKey = 'zelvorant_autostart_offered_v1';

const kOfferTitle = 'Start ZELVORANT HELM when you log in?';
const kOfferText = 'Your node then comes back after a restart without you opening it. You can change this any time in Help & logs.';
const kTurnOn = 'Start at login';
const kNotNow = 'Not now';
const kTurnOnFailed = 'Could not turn on the start at login. Try again from Help & logs.';

function offered(): boolean {
  try {
    return window.localStorage.getItem(kAutostartOfferedKey) === 'true';
  } catch {
    return false;
  }
}

function markOffered(): void {
  try {
    window.localStorage.setItem(kAutostartOfferedKey, 'true');
  } catch {
    // Storage refused: the offer may come once more, which is harmless.
  }
}

interface OfferProps {
  tasksCompleted: number | undefined;
}

const creditedOnce = (props: OfferProps) => (props.tasksCompleted ?? 0) > 0;

// Drawn again only when the first credit arrives, not for every task after it.
export const AutostartOffer = memo(function AutostartOffer(props: OfferProps) {
  const credited = creditedOnce(props);
  const [shown, setShown] = useState(false);
  const [failed, setFailed] = useState('');
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!credited || shown || offered()) return;
    let live = true;
    App.GetAbout()
      .then((about) => {
        if (!live) return;
        // Already on (turned on in Help & logs): nothing to offer.
        if (about.autostart) markOffered();
        else setShown(true);
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [credited, shown]);

  if (!shown) return null;
  const answer = () => {
    markOffered();
    setShown(false);
  };
  const turnOn = () => {
    setBusy(true);
    setFailed('');
    App.SetAutostart(true)
      .then(answer)
      .catch(() => setFailed(kTurnOnFailed))
      .finally(() => setBusy(false));
  };
  return (
    <Banner tone="sky" title={kOfferTitle} text={failed || kOfferText} testId="autostart-offer">
      <button type="button" className="btn btn-accent btn-small" onClick={turnOn} disabled={busy}>
        {kTurnOn}
      </button>
      <button type="button" className="btn btn-ghost btn-small" onClick={answer} disabled={busy}>
        {kNotNow}
      </button>
    </Banner>
  );
}, (a, b) => creditedOnce(a) === creditedOnce(b));
