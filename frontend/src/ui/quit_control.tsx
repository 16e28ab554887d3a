import { useState } from 'react';

const kQuit = 'Quit ZELVORANT HELM';
const kQuitHint = 'Stops mining, gives back a task in progress and ends the program';
const kStopped = 'ZELVORANT HELM has stopped. You can close this tab.';

type Quitter = () => Promise<void> | void;

function quitter(): Quitter | undefined {
  const q = (window.runtime as { Quit?: Quitter } | undefined)?.Quit;
  return typeof q === 'function' ? q : undefined;
}

// In browser mode the program has no window to close: this is how the user ends it. The native
// window has no Quit in its bridge, so nothing is shown there.
export function QuitControl() {
  const [stopped, setStopped] = useState(false);
  const quit = quitter();
  if (!quit) return null;
  if (stopped) {
    return (
      <div className="quit-control quit-control--done" role="status">
        {kStopped}
      </div>
    );
  }
  return (
    <div className="quit-control">
      <button
        type="button"
        className="btn btn-ghost"
        title={kQuitHint}
        onClick={() => {
          setStopped(true);
          void quit();
        }}
      >
        {kQuit}
      </button>
    </div>
  );
}
