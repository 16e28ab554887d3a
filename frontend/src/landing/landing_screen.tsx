import { useCallback, useEffect, useRef, useState } from 'react';
import { NavLink, Navigate, Route, Routes, useLocation, useNavigate } from 'react-router';
import { App, errorCode, eventsOn } from '../bridge';
import { useAuth, useLaunchFlag } from '../auth';
import { failureText } from '../failure';
import { randomPause, wait } from '../pause';
import { HeroLogo } from '../ui/logo';
import { HighlightCarousel, Slogan } from '../ui/slogan';
import {
  kInitialPrepareStatus,
  LaunchOverlay,
  readPreparePayload,
  type OverlayPhase,
  type PrepareStatus,
} from './launch_overlay';
import { SignInForm, SignUpPanel } from './landing_forms';
import { accountUsed } from '../account_used';

const kPrepareEvent = 'ollama:prepare';
const kMinPasswordLength = 8;

// Launch overlay pacing after a successful preparation.
export const kDismissDelayMs = 480;
export const kFadeOutMs = 420;

const kEnterEmailAndPassword = 'Enter your email and password.';
const kInvalidCredentials = 'Invalid credentials. Please try again.';
// A wrong email or password (the Master Node refused them); every other failure (Master Node
// unreachable, no sign-in service, session not saved) is told with its own message.
function signInFailureText(failure: unknown): string {
  const text = failureText(failure, '');
  if (text === '' || errorCode(failure) === 'auth_rejected') return kInvalidCredentials;
  return text;
}
const kCompleteProfileInBrowser =
  "Complete your MLM profile in the browser, then click 'Check if you are signed in'.";
const kEnterEmail = 'Enter your email to continue.';
const kPasswordTooShortLead = 'Password must be at least ';
const kPasswordTooShortTail = ' characters.';
const kPasswordsDiffer = 'Passwords do not match.';
const kEnrollmentFailed = 'Enrollment could not be completed. Please try again.';
const kRegistrationPending =
  'Registration is still pending. Complete the MLM browser flow, then try again.';
const kCheckFailed = 'Could not check registration status.';
const kRepairFailed = 'Repair could not be completed.';

const kAuthorizing = 'Authorizing access…';
const kSecuringSession = 'Securing session…';
const kSubmittingEnrollment = 'Submitting enrollment request…';
const kCompletingRegistration = 'Completing registration';
const kCompletingSubtext =
  'Opening the MLM completion portal. Finish the profile flow in your browser, then return and click check.';
const kCheckingRegistration = 'Checking registration…';

const kNewHere = 'New to ZELVORANT HELM?';
const kCreateAccount = 'Create account';
const kHaveAccount = 'Already have an account?';
const kSignInLink = 'Sign in';

function characterCount(text: string): number {
  return Array.from(text).length;
}

export function LandingScreen() {
  const { setLoggedIn, refreshSession, restoreError } = useAuth();
  const launch = useLaunchFlag();
  const navigate = useNavigate();
  const location = useLocation();

  const [signInEmail, setSignInEmail] = useState('');
  const [signInPassword, setSignInPassword] = useState('');
  const [expressEmail, setExpressEmail] = useState('');
  const [expressPassword, setExpressPassword] = useState('');
  const [expressConfirm, setExpressConfirm] = useState('');
  const [busy, setBusy] = useState(false);
  const [busyLabel, setBusyLabel] = useState('');
  const [busySubtext, setBusySubtext] = useState('');
  // A saved session that could not be restored is said, so the user knows why they are signed out.
  const [error, setError] = useState(restoreError);
  const [awaitingCheck, setAwaitingCheck] = useState(false);

  const [overlay, setOverlay] = useState<OverlayPhase>(() => (launch.done() ? 'gone' : 'visible'));
  const [prepare, setPrepare] = useState<PrepareStatus>(kInitialPrepareStatus);
  const [repairShown, setRepairShown] = useState(false);
  const [repairBusy, setRepairBusy] = useState(false);
  const [repairError, setRepairError] = useState('');
  const [running, setRunning] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const [steps, setSteps] = useState<string[]>([]);
  const [engineLog, setEngineLog] = useState<string[] | null>(null);

  const errorRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    // A message below the fold is brought into view.
    if (error) errorRef.current?.scrollIntoView?.({ block: 'nearest' });
  }, [error]);

  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const dismissOverlay = useCallback(async () => {
    await wait(kDismissDelayMs);
    if (!mounted.current) return;
    setOverlay('exiting');
    await wait(kFadeOutMs);
    launch.markDone();
    if (mounted.current) setOverlay('gone');
  }, [launch]);

  // After a failure the engine's own last words are shown beside the advice.
  const showEngineLog = useCallback(() => {
    App.GetEngineLog()
      .then((log) => {
        if (mounted.current) setEngineLog(Array.isArray(log?.lines) ? log.lines : []);
      })
      .catch(() => undefined);
  }, []);

  const runPreparation = useCallback(async () => {
    setRepairShown(false);
    setRepairError('');
    setSteps([]);
    setEngineLog(null);
    setRunning(true);
    try {
      await App.PrepareLocalInferenceForLaunch();
    } catch (err) {
      if (mounted.current) {
        setRepairShown(true);
        showEngineLog();
      }
      throw err;
    } finally {
      if (mounted.current) {
        setRunning(false);
        setCancelling(false);
      }
    }
    void dismissOverlay();
  }, [dismissOverlay, showEngineLog]);

  // A cancelled repair is no failure to report: the overlay says it stopped.
  const cancelRequested = useRef(false);
  const cancelPreparation = useCallback(() => {
    cancelRequested.current = true;
    setCancelling(true);
    App.CancelLocalInference().catch(() => undefined);
  }, []);

  useEffect(() => {
    if (launch.done()) return;
    const unsubscribe = eventsOn(kPrepareEvent, (...args: unknown[]) => {
      const status = readPreparePayload(args[0]);
      if (!status) return;
      setPrepare(status);
      if (status.showRepair) setRepairShown(true);
      // Each step of a repair stays listed as it happens.
      if (status.phase === 'repairing' && status.message)
        setSteps((prev) => (prev[prev.length - 1] === status.message ? prev : [...prev, status.message]));
    });
    runPreparation().catch(() => undefined);
    return unsubscribe;
    // Runs once per showing of the landing screen; the flag stops it after the first success.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- must not rerun when runPreparation's identity changes
  }, []);

  const repair = useCallback(async () => {
    setRepairError('');
    setRepairBusy(true);
    cancelRequested.current = false;
    setSteps([]);
    setEngineLog(null);
    setRunning(true);
    try {
      await App.RepairLocalAIEngine();
      await runPreparation();
    } catch (err) {
      if (mounted.current) {
        setRepairShown(true);
        if (!cancelRequested.current) setRepairError(failureText(err, kRepairFailed));
        showEngineLog();
      }
    } finally {
      if (mounted.current) {
        setRepairBusy(false);
        setRunning(false);
        setCancelling(false);
      }
    }
  }, [runPreparation, showEngineLog]);

  const beginBusy = (label: string) => {
    setBusy(true);
    setBusyLabel(label);
    setBusySubtext('');
  };
  const endBusy = () => {
    setBusy(false);
    setBusyLabel('');
    setBusySubtext('');
  };

  const signIn = async () => {
    setError('');
    const email = signInEmail.trim();
    if (email === '' || signInPassword === '') {
      setError(kEnterEmailAndPassword);
      return;
    }
    beginBusy(kAuthorizing);
    try {
      await randomPause(360, 220);
      await App.Login(email, signInPassword);
      const session = await App.Session();
      if (!session.mlmRegistrationReady) {
        await App.OpenExpressCompleteRegistration(email);
        setExpressEmail(email);
        setExpressPassword(signInPassword);
        setExpressConfirm(signInPassword);
        setAwaitingCheck(true);
        navigate('/signup');
        setError(kCompleteProfileInBrowser);
        return;
      }
      setBusyLabel(kSecuringSession);
      await randomPause(520, 280);
      setLoggedIn(true);
      navigate('/dashboard');
    } catch (err) {
      setError(signInFailureText(err));
    } finally {
      endBusy();
    }
  };

  const signUp = async () => {
    setError('');
    const email = expressEmail.trim();
    if (email === '') {
      setError(kEnterEmail);
      return;
    }
    if (characterCount(expressPassword) < kMinPasswordLength) {
      setError(`${kPasswordTooShortLead}${kMinPasswordLength}${kPasswordTooShortTail}`);
      return;
    }
    if (expressConfirm !== expressPassword) {
      setError(kPasswordsDiffer);
      return;
    }
    beginBusy(kSubmittingEnrollment);
    try {
      await App.LoginExpress(email, expressPassword);
      const session = await App.Session();
      if (session.mlmRegistrationReady) {
        setLoggedIn(true);
        navigate('/dashboard');
        return;
      }
      setBusyLabel(kCompletingRegistration);
      setBusySubtext(kCompletingSubtext);
      await App.OpenExpressCompleteRegistration(email);
      setAwaitingCheck(true);
    } catch (err) {
      setError(failureText(err, kEnrollmentFailed));
    } finally {
      endBusy();
    }
  };

  const checkRegistration = async () => {
    setError('');
    beginBusy(kCheckingRegistration);
    try {
      const poll = await App.PollExpressRegistrationStatus();
      if (poll.complete === true) {
        await App.CompleteExpressRegistration(expressPassword);
        setAwaitingCheck(false);
        setLoggedIn(true);
        await refreshSession();
        navigate('/dashboard');
        return;
      }
      setError(poll.message || kRegistrationPending);
    } catch (err) {
      setError(failureText(err, kCheckFailed));
    } finally {
      endBusy();
    }
  };

  const busyState = { busy, label: busyLabel, subtext: busySubtext };
  const onSignIn = location.pathname === '/signin';

  return (
    <div className="landing">
      <div className="landing__glow" aria-hidden="true" />
      <div className="landing__grid">
        <div className="landing__intro">
          <HeroLogo layout="split" />
          <Slogan />
          <HighlightCarousel />
        </div>
        <div className="landing__side">
          <div className="card landing__card">
            <Routes>
              <Route
                index
                element={<Navigate key={location.key} to={accountUsed() ? '/signin' : '/signup'} replace />}
              />
              <Route
                path="signup"
                element={
                  <SignUpPanel
                    {...busyState}
                    awaitingCheck={awaitingCheck}
                    email={expressEmail}
                    password={expressPassword}
                    confirm={expressConfirm}
                    onEmail={setExpressEmail}
                    onPassword={setExpressPassword}
                    onConfirm={setExpressConfirm}
                    onSubmit={() => void signUp()}
                    onCheck={() => void checkRegistration()}
                    onBack={() => {
                      setAwaitingCheck(false);
                      setError('');
                    }}
                  />
                }
              />
              <Route
                path="signin"
                element={
                  <SignInForm
                    {...busyState}
                    email={signInEmail}
                    password={signInPassword}
                    onEmail={setSignInEmail}
                    onPassword={setSignInPassword}
                    onSubmit={() => void signIn()}
                  />
                }
              />
              <Route path="*" element={<Navigate to="/signup" />} />
            </Routes>
          </div>
          {onSignIn ? (
            <p className="landing__switch">
              {kNewHere}{' '}
              <NavLink to="/signup" className="landing__link" onClick={() => setError('')}>
                {kCreateAccount}
              </NavLink>
            </p>
          ) : (
            !awaitingCheck && (
              <p className="landing__switch">
                {kHaveAccount}{' '}
                <NavLink to="/signin" className="landing__link" onClick={() => setError('')}>
                  {kSignInLink}
                </NavLink>
              </p>
            )
          )}
          {/* The message lies over the space below the card, so the card never moves. */}
          <div className="landing__error-slot">
            {error && (
              <div className="error-box" role="alert" ref={errorRef}>
                {error}
              </div>
            )}
          </div>
        </div>
      </div>
      <LaunchOverlay
        phase={overlay}
        status={prepare}
        repairShown={repairShown}
        repairBusy={repairBusy}
        repairError={repairError}
        onRepair={() => void repair()}
        running={running}
        cancelling={cancelling}
        onCancel={cancelPreparation}
        onTryAgain={() => void runPreparation().catch(() => undefined)}
        steps={steps}
        engineLog={engineLog}
      />
    </div>
  );
}
