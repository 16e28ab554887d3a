import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from 'react';
import type { ReactNode } from 'react';
import { App, eventsOn, isRecord, type SessionDTO } from './bridge';
import { traceStep } from './trace';

const kOutsideProvider = 'useAuth must be used within AuthProvider';
// The client announces every sign-in and sign-out, also those made in another front end of it
// (the browser bridge), so this page follows them at once.
const kSessionEvent = 'session:update';

export interface AuthValue {
  ready: boolean;
  isLoggedIn: boolean;
  setLoggedIn: (loggedIn: boolean) => void;
  refreshSession: () => Promise<SessionDTO>;
  // Why the saved session was not restored at start (empty when there was none to restore).
  restoreError: string;
  // The e-mail of a session the Master Node ended (null when none): the sign-in form is opened
  // with it filled in.
  endedEmail: string | null;
}

const kSessionEndedEvent = 'session:ended';

const AuthContext = createContext<AuthValue | null>(null);

export function AuthProvider({ children }: { children: ReactNode }) {
  const [ready, setReady] = useState(false);
  const [isLoggedIn, setLoggedIn] = useState(false);
  const [restoreError, setRestoreError] = useState('');
  const [endedEmail, setEndedEmail] = useState<string | null>(null);
  const started = useRef(false);

  // The back end signed out by itself (the Master Node no longer accepts the session): wherever
  // the user is, the guards take them to the sign-in form.
  useEffect(
    () =>
      eventsOn(kSessionEndedEvent, (payload: unknown) => {
        setEndedEmail(isRecord(payload) && typeof payload.email === 'string' ? payload.email : '');
        setLoggedIn(false);
      }),
    [],
  );

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    App.Session()
      .then((session) => {
        setLoggedIn(session.loggedIn === true);
        setRestoreError(typeof session.restoreError === 'string' ? session.restoreError : '');
      })
      // Without an answer the user is treated as signed out rather than left on a blank page.
      .catch(() => setLoggedIn(false))
      .finally(() => {
        traceStep('session');
        setReady(true);
      });
  }, []);

  useEffect(
    () =>
      eventsOn(kSessionEvent, (...args: unknown[]) => {
        const session = args[0];
        if (!isRecord(session)) return;
        // A sign-in whose registration is still open stays with the sign-up steps that show it.
        if (session.loggedIn === true && session.mlmRegistrationReady === true) setLoggedIn(true);
        if (session.loggedIn === false) setLoggedIn(false);
      }),
    [],
  );

  const refreshSession = useCallback(async () => {
    const session = await App.Session();
    setLoggedIn(session.loggedIn === true);
    if (session.loggedIn !== true && typeof session.endedEmail === 'string') setEndedEmail(session.endedEmail);
    return session;
  }, []);

  const signIn = useCallback((loggedIn: boolean) => {
    if (loggedIn) setEndedEmail(null);
    setLoggedIn(loggedIn);
  }, []);

  const value = useMemo(
    () => ({ ready, isLoggedIn, setLoggedIn: signIn, refreshSession, restoreError, endedEmail }),
    [ready, isLoggedIn, signIn, refreshSession, restoreError, endedEmail],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthValue {
  const value = useContext(AuthContext);
  if (!value) throw new Error(kOutsideProvider);
  return value;
}

// The page-wide "launch preparation done" flag: set once the launch overlay has been dismissed,
// never stored, so it lasts exactly as long as the page.
interface LaunchFlag {
  done: () => boolean;
  markDone: () => void;
}

const LaunchContext = createContext<LaunchFlag | null>(null);

export function LaunchFlagProvider({ children }: { children: ReactNode }) {
  const done = useRef(false);
  const flag = useMemo<LaunchFlag>(
    () => ({ done: () => done.current, markDone: () => { done.current = true; } }),
    [],
  );
  return <LaunchContext.Provider value={flag}>{children}</LaunchContext.Provider>;
}

export function useLaunchFlag(): LaunchFlag {
  const flag = useContext(LaunchContext);
  if (!flag) throw new Error('useLaunchFlag must be used within LaunchFlagProvider');
  return flag;
}
