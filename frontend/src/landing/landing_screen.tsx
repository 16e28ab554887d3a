import { useCallback, useEffect, useRef, useState } from 'react';
import { NavLink, Navigate, Route, Routes, useLocation, useNavigate } from 'react-router';
import { App, errorCode, eventsOn } from '../bridge';
import { useAuth, useLaunchFlag } from '../auth';
import { failureText } from '../failure';
import { kSessionEnded } from '../plain_error';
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
import { SignInForm, SignUpPanel, type FieldErrors } from './landing_forms';
import { emailProblem, passwordProblem } from '../form_rules';
import { accountUsed } from '../account_used';

const kPrepareEvent = 'ollama:prepare';
const kMinPasswordLength = 8;

// Launch overlay pacing after a successful preparation.
export const kDismissDelayMs = 480;
export const kFadeOutMs = 420;

// While the portal page is open, how often its completion is looked for.
export const kExpressPollMs = 4000;
const kInvalidCredentials = 'Invalid credentials. Please try again.';
// A wrong email or password (the Master Node refused them); every other failure (Master Node
// unreachable, no sign-in service, session not saved) is told with its own message.
function signInFailureText(failure: unknown): string {
  const text = failureText(failure, '');
  if (text === '' || errorCode(failure) === 'auth_rejected') return kInvalidCredentials;
  return text;
}
const kCompleteProfileInBrowser =
  "Complete your profile on the portal page in your browser; this screen notices when you are done.";
const kPasswordTooShortLead = 'Password must be at least ';
const kPasswordTooShortTail = ' characters.';
const kPasswordsDiffer = 'Passwords do not match.';
const kEnrollmentFailed = 'Enrollment could not be completed. Please try again.';
const kRegistrationPending =
  'Registration is still pending. Complete the portal page in your browser, then try again.';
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

function expressProblems(email: string, password: string, confirm: string): FieldErrors {
  return {
    email: emailProblem(email),
    password:
      characterCount(password) < kMinPasswordLength ? `${kPasswordTooShortLead}${kMinPasswordLength}${kPasswordTooShortTail}` : '',
    confirm: confirm !== password ? kPasswordsDiffer : '',
  };
}

export function LandingScreen() {
  const { setLoggedIn, refreshSession, restoreError, endedEmail } = useAuth();
  const launch = useLaunchFlag();
  const navigate = useNavigate();
  const location = useLocation();

  const [signInEmail, setSignInEmail] = useState(endedEmail ?? '');
  const [signInPassword, setSignInPassword] = useState('');
  const [expressEmail, setExpressEmail] = useState('');
  const [expressPassword, setExpressPassword] = useState('');
  const [expressConfirm, setExpressConfirm] = useState('');
  const [busy, setBusy] = useState(false);
  const [busyLabel, setBusyLabel] = useState('');
  const [busySubtext, setBusySubtext] = useState('');
  // A saved session that could not be restored is said, so the user knows why they are signed out.
  const [error, setError] = useState(endedEmail !== null ? kSessionEnded : restoreError);
  const [awaitingCheck, setAwaitingCheck] = useState(false);
  // After the first submit, fields are checked as they are typed.
  const [signInTried, setSignInTried] = useState(false);
  const [signUpTried, setSignUpTried] = useState(false);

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

  const signInErrors: FieldErrors = signInTried
    ? { email: emailProblem(signInEmail), password: passwordProblem(signInPassword) }
    : {};
  const signUpErrors: FieldErrors = signUpTried ? expressProblems(expressEmail, expressPassword, expressConfirm) : {};

  // The client announces a sign-in as soon as it happens, and the guards then open the dashboard
  // while this screen still paces its labels; the user may have moved on from the overview by
  // the time they end. Only a landing still on screen takes the page there.
  const enterDashboard = () => {
    setLoggedIn(true);
    if (mounted.current) navigate('/dashboard');
  };

  const signIn = async () => {
    setError('');
    setSignInTried(true);
    const email = signInEmail.trim();
    if (emailProblem(email) || passwordProblem(signInPassword)) return;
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
      // The client's session event may have opened the dashboard already; this late answer must
      // not sign the page in again over a session that has ended since.
      if (!mounted.current) return;
      enterDashboard();
    } catch (err) {
      setError(signInFailureText(err));
    } finally {
      endBusy();
    }
  };

  const signUp = async () => {
    setError('');
    setSignUpTried(true);
    const email = expressEmail.trim();
    const problems = expressProblems(expressEmail, expressPassword, expressConfirm);
    if (problems.email || problems.password || problems.confirm) return;
    beginBusy(kSubmittingEnrollment);
    try {
      await App.LoginExpress(email, expressPassword);
      const session = await App.Session();
      if (session.mlmRegistrationReady) {
        enterDashboard();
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
        enterDashboard();
        return;
      }
      setError(poll.message || kRegistrationPending);
    } catch (err) {
      setError(failureText(err, kCheckFailed));
    } finally {
      endBusy();
    }
  };

  // While the portal page is open, its completion is looked for now and then and whenever the
  // window comes back into focus, so the user need not press the check button.
  const checkRef = useRef(checkRegistration);
  checkRef.current = checkRegistration;
  const busyRef = useRef(busy);
  busyRef.current = busy;
  useEffect(() => {
    if (!awaitingCheck) return;
    let live = true;
    const look = async () => {
      if (busyRef.current) return;
      const poll = await App.PollExpressRegistrationStatus().catch(() => null);
      if (live && poll?.complete === true && !busyRef.current) await checkRef.current();
    };
    const id = setInterval(() => void look(), kExpressPollMs);
    const onFocus = () => void look();
    window.addEventListener('focus', onFocus);
    return () => {
      live = false;
      clearInterval(id);
      window.removeEventListener('focus', onFocus);
    };
  }, [awaitingCheck]);

  const reopenPortal = () => {
    setError('');
    App.OpenExpressCompleteRegistration(expressEmail.trim()).catch((err: unknown) =>
      setError(failureText(err, kEnrollmentFailed)),
    );
  };

  const busyState = { busy, label: busyLabel, subtext: busySubtext };
  const onSignIn = location.pathname === '/signin';

  return (
    <main className="landing">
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
                    errors={signUpErrors}
                    onReopen={reopenPortal}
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
                    errors={signInErrors}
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
    </main>
  );
}
