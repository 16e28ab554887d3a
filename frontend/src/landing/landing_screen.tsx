import { useCallback, useEffect, useRef, useState } from 'react';
import { NavLink, Navigate, Route, Routes, useLocation, useNavigate } from 'react-router';
import { App, eventsOn } from '../bridge';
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

const kPrepareEvent = 'ollama:prepare';
const kMinPasswordLength = 8;

// Launch overlay pacing after a successful preparation.
export const kDismissDelayMs = 480;
export const kFadeOutMs = 420;

const kEnterEmailAndPassword = 'Enter your email and password.';
const kInvalidCredentials = 'Invalid credentials. Please try again.';
// The Master Node's answer to a wrong email or password; every other failure (Master Node
// unreachable, no sign-in service, session not saved) is told with its own message.
const kRejectedCredentials = 'login HTTP 401';

function signInFailureText(failure: unknown): string {
  const text = failureText(failure, '');
  if (text === '' || text.startsWith(kRejectedCredentials)) return kInvalidCredentials;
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

  const runPreparation = useCallback(async () => {
    setRepairShown(false);
    setRepairError('');
    try {
      await App.PrepareLocalInferenceForLaunch();
    } catch (err) {
      if (mounted.current) setRepairShown(true);
      throw err;
    }
    void dismissOverlay();
  }, [dismissOverlay]);

  useEffect(() => {
    if (launch.done()) return;
    const unsubscribe = eventsOn(kPrepareEvent, (...args: unknown[]) => {
      const status = readPreparePayload(args[0]);
      if (!status) return;
      setPrepare(status);
      if (status.showRepair) setRepairShown(true);
    });
    runPreparation().catch(() => undefined);
    return unsubscribe;
    // Runs once per showing of the landing screen; the flag stops it after the first success.
  }, []);

  const repair = useCallback(async () => {
    setRepairError('');
    setRepairBusy(true);
    try {
      await App.RepairLocalAIEngine();
      await runPreparation();
    } catch (err) {
      if (mounted.current) {
        setRepairShown(true);
        setRepairError(failureText(err, kRepairFailed));
      }
    } finally {
      if (mounted.current) setRepairBusy(false);
    }
  }, [runPreparation]);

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
              <Route index element={<Navigate key={location.key} to="/signup" replace />} />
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
              <NavLink to="/signup" className="landing__link">
                {kCreateAccount}
              </NavLink>
            </p>
          ) : (
            !awaitingCheck && (
              <p className="landing__switch">
                {kHaveAccount}{' '}
                <NavLink to="/signin" className="landing__link">
                  {kSignInLink}
                </NavLink>
              </p>
            )
          )}
          {error && (
            <div className="error-box" role="alert">
              {error}
            </div>
          )}
        </div>
      </div>
      <LaunchOverlay
        phase={overlay}
        status={prepare}
        repairShown={repairShown}
        repairBusy={repairBusy}
        repairError={repairError}
        onRepair={() => void repair()}
      />
    </div>
  );
}
