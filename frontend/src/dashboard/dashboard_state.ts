import { useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, type RefObject } from 'react';
import type { MiningState } from './mining_state';
import { App, type HardwareProfileDTO } from '../bridge';

// Which action holds the dashboard's buttons; its label replaces that action's button text.
export type BusyOrigin = 'mining' | 'logout' | null;

export function useBusy() {
  const [state, setState] = useState<{ origin: BusyOrigin; label: string }>({ origin: null, label: '' });
  const start = useCallback((origin: Exclude<BusyOrigin, null>, label = '') => setState({ origin, label }), []);
  const show = useCallback((label: string) => setState((s) => ({ ...s, label })), []);
  const end = useCallback(() => setState({ origin: null, label: '' }), []);
  return { busy: state.origin !== null, origin: state.origin, label: state.label, start, show, end };
}

// The computer's hardware profile: read fresh, else the stored one; a failed read keeps what is shown.
export function useHardwareProfile(mounted: RefObject<boolean>) {
  const [profile, setProfile] = useState<HardwareProfileDTO | null>(null);
  const [loading, setLoading] = useState(true);
  const [refreshing, setRefreshing] = useState(false);

  const load = useCallback(async () => {
    try {
      setProfile(await App.RefreshHardwareProfile());
    } catch {
      try {
        setProfile(await App.GetHardwareProfile());
      } catch {
        // Both failed: the profile shown stays as it was.
      }
    }
  }, []);
  const loadFirst = useCallback(async () => {
    await load();
    if (mounted.current) setLoading(false);
  }, [load, mounted]);
  const refresh = useCallback(async () => {
    setRefreshing(true);
    await load();
    setRefreshing(false);
  }, [load]);
  const clear = useCallback(() => setProfile(null), []);
  return { profile, loading, refreshing, loadFirst, refresh, clear };
}

export function useScrollY() {
  const [scrollY, setScrollY] = useState(() => window.scrollY);
  useEffect(() => {
    const onScroll = () => setScrollY(window.scrollY);
    window.addEventListener('scroll', onScroll, { passive: true });
    return () => window.removeEventListener('scroll', onScroll);
  }, []);
  return scrollY;
}

// A failed action as its banner tells it: what was tried, what happened, the raw text.
export interface Problem {
  title: string;
  text: string;
  details: string;
}

// What the dashboard tells the user besides the figures; the fields that change together change in
// one update.
export interface Notices {
  // The last action that failed, until the next attempt or until its condition ends.
  problem: Problem | null;
  // The last start's failure, for the state model's "Error" (empty when none).
  startFailed: string;
  activationNotice: boolean;
  consentOpen: boolean;
  confirmSignOut: boolean;
  reviewNote: string;
  // The configured model when the local server lacks it: the dashboard offers its download.
  missingModel: string;
}

const kNoNotices: Notices = {
  problem: null,
  startFailed: '',
  activationNotice: false,
  consentOpen: false,
  confirmSignOut: false,
  reviewNote: '',
  missingModel: '',
};

function noticesReducer(state: Notices, change: Partial<Notices>): Notices {
  return { ...state, ...change };
}

export function useNotices() {
  return useReducer(noticesReducer, kNoNotices);
}

// The time now, moving every second while `ticking` (a countdown is shown).
export function useNow(ticking: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!ticking) return;
    setNow(Date.now());
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, [ticking]);
  return now;
}

// A function that keeps its identity for the component's life and calls the latest fn given, so
// memoised children do not draw again for a new closure on every render.
export function useStableCallback<A extends unknown[], R>(fn: (...args: A) => R): (...args: A) => R {
  const latest = useRef(fn);
  useLayoutEffect(() => {
    latest.current = fn;
  });
  return useCallback((...args: A) => latest.current(...args), []);
}

// The same reading as long as what it says is the same, so the cards that show it keep their props.
export function useSteadyState(state: MiningState): MiningState {
  const { kind, label, detail, tone, action } = state;
  return useMemo(() => ({ kind, label, detail, tone, action }), [kind, label, detail, tone, action]);
}
