import { useSyncExternalStore } from 'react';

// Whether the window is shown and whether it has the focus. While it is hidden (minimised,
// another workspace) nothing needs to move or be polled; while it is only unfocused the page
// stays current but its decorative animations stop (html[data-idle], see styles.css).

function subscribe(onChange: () => void) {
  document.addEventListener('visibilitychange', onChange);
  window.addEventListener('focus', onChange);
  window.addEventListener('blur', onChange);
  return () => {
    document.removeEventListener('visibilitychange', onChange);
    window.removeEventListener('focus', onChange);
    window.removeEventListener('blur', onChange);
  };
}

const visibleNow = () => document.visibilityState !== 'hidden';
// Without a focus signal (some test environments) the page counts as focused.
const activeNow = () => visibleNow() && (typeof document.hasFocus !== 'function' || document.hasFocus());

export function usePageVisible(): boolean {
  return useSyncExternalStore(subscribe, visibleNow, () => true);
}

// Shown and focused: the moment for decorative motion.
export function usePageActive(): boolean {
  return useSyncExternalStore(subscribe, activeNow, () => true);
}

// Keeps html[data-idle] on the document while the window is hidden or unfocused.
export function markIdleDocument(): () => void {
  const apply = () => {
    if (activeNow()) delete document.documentElement.dataset.idle;
    else document.documentElement.dataset.idle = '';
  };
  apply();
  return subscribe(apply);
}
