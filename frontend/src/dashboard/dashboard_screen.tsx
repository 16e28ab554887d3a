import { memo, useCallback, useEffect, useRef, useState } from 'react';
import { NavLink, Route, Routes, useMatch, useNavigate } from 'react-router';
import { App, eventsOn, isRecord, readMiningStatus, type MiningStatus } from '../bridge';
import { useAuth } from '../auth';
import { consentGiven, isInEU, storeConsent } from '../consent';
import { plainError, sentence } from '../plain_error';
import { randomPause } from '../pause';
import { supportMailbox } from '../settings';
import { StatusLogo } from '../ui/logo';
import { usePageVisible } from '../visibility';
import { Spinner } from '../ui/spinner';
import { Banner, Toast } from './alerts';
import { AutostartOffer } from './autostart_offer';
import { Dialog } from '../ui/dialog';
import { miningOn, miningState, nextTryText, type MiningState } from './mining_state';
import { activationNoticeRead, markActivationNoticeRead } from './notice_read';
import { ActivitySection } from './activity_section';
import { ConsentDialog } from './consent_dialog';
import { HistorySection, MiningSection } from './mining_section';
import { NetworkSection } from './network_section';
import { OverviewSection } from './overview_section';
import { PausedRow } from './paused_row';
import { ProfileSection } from './profile_section';
import { SupportSection } from './support_section';
import { runFix, WhyLine } from './why_line';
import { missingModelText, ModelDownload } from './model_download';
import { markAccountUsed } from '../account_used';
import {
  useBusy,
  useHardwareProfile,
  useNotices,
  useNow,
  useScrollY,
  useStableCallback,
  useSteadyState,
  type Problem,
} from './dashboard_state';

const kMiningEvent = 'mining:update';
export const kStatusPollMs = 2000;
export const kCompactButtonScrollY = 20;

const kConsentRequiredToStart = 'EU AI consent is required before node activation.';
const kConsentDeclined = 'Consent required to continue in EU regions.';
const kPrerequisitesFailed = 'Could not verify Ollama and the configured model.';
const kMiningChangeFailed = 'Could not change mining state.';

const kStopping = 'Stopping workload…';
const kReleasing = 'Releasing resources…';
const kFinalizing = 'Finalizing…';
const kCheckingOllama = 'Checking local inference (Ollama)…';
const kAllocating = 'Allocating compute…';
const kHandshaking = 'Handshaking with coordinator…';
const kBringingOnline = 'Bringing channel online…';
const kSigningOut = 'Signing out…';

const kCompactStop = 'Stop mining';
const kCompactStart = 'Start mining';
const kSignOut = 'Sign out';
const kNavLabel = 'Dashboard sections';
const kNavOverview = 'Overview';
const kNavNetwork = 'Network';
const kNavMining = 'Mining settings';
const kNavHistory = 'History';
const kNavProfile = 'Profile';
const kPageTitle = 'ZELVORANT HELM dashboard';
const kStatusLabel = 'Mining state: ';
const kCannotStart = 'Cannot start mining';
const kCannotStop = 'Could not stop mining';
const kCannotSignOut = 'Could not sign out';
const kConsentTitle = 'EU AI consent';
const kTryAgain = 'Try again';
const kMasterDownTitle = "Can't reach the Master Node";
const kMasterDownText = 'Mining will retry by itself.';
const kRetryNow = 'Retry now';
const kActivationTitle = 'Node activation notice';
const kActivationText =
  'Only technical computing resources are used. No private files or personal data are accessed.';
const kActivationDismiss = 'Dismiss node activation notice';
const kReviewDismiss = 'Dismiss review note';
const kReviewTitle = 'Human review';
const kSignOutTitle = 'Stop mining and sign out?';
const kSignOutText = 'Mining stops on this computer; results waiting for the Master Node are kept for your next sign-in.';
const kKeepMining = 'Keep mining';
const kStopAndSignOut = 'Stop and sign out';
const kNavSupport = 'Help & logs';
const kNavActivity = 'Activity';

const kReviewSubject = 'ZELVORANT Human Review Request';
const kReviewLine = 'Please review the AI-generated output and routing decision for my account.';
const kReviewUserPrefix = 'User: ';
const kReviewUnknownUser = 'unknown';
const kReviewTimePrefix = 'Timestamp: ';
const kReviewNote = 'Human review request draft opened in your email client.';

export type { BusyOrigin } from './dashboard_state';

export { miningOn };

// A failed action as its banner tells it.
function problemOf(title: string, failure: unknown, fallback: string): Problem {
  const plain = plainError(failure, fallback);
  return { title, text: plain.text, details: plain.details };
}

// Plain JSON values compared by content (a status's members, its nested why).
function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (!isRecord(a) || !isRecord(b) || Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
  for (const key of keys) if (!sameValue(a[key], b[key])) return false;
  return true;
}

// The same report again (a poll answering what an event already brought) keeps the stored
// object, so nothing renders for it.
export function sameStatus(a: MiningStatus | null, b: MiningStatus): boolean {
  return isRecord(a) && isRecord(b) && sameValue(a, b);
}

export function reviewMailto(email: string, now: Date): string {
  const body = [
    kReviewLine,
    kReviewUserPrefix + (email || kReviewUnknownUser),
    kReviewTimePrefix + now.toISOString(),
  ].join('\r\n');
  return `mailto:${supportMailbox()}?subject=${encodeURIComponent(kReviewSubject)}&body=${encodeURIComponent(body)}`;
}

export function DashboardScreen() {
  const { setLoggedIn } = useAuth();
  const navigate = useNavigate();

  const { busy, origin: busyOrigin, label: busyLabel, start: startBusy, show: showBusy, end: endBusy } = useBusy();
  const [status, setStatus] = useState<MiningStatus | null>(null);
  const [notices, notify] = useNotices();
  const { problem, startFailed, activationNotice, consentOpen, reviewNote, missingModel, confirmSignOut } = notices;
  const scrollY = useScrollY();

  const on = miningOn(status);
  const reconnecting = on && (status?.nextTryAt ?? 0) > 0;
  const now = useNow(reconnecting);
  const state = useSteadyState(miningState(status, startFailed, now));
  const onOverview = useMatch('/dashboard') !== null;
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const hardware = useHardwareProfile(mounted);
  const { loadFirst: loadHardware, clear: clearHardware } = hardware;

  // When the last status event arrived (ms since the epoch).
  const lastEventAt = useRef(0);
  const keepStatus = useCallback((next: MiningStatus) => {
    setStatus((prev) => (sameStatus(prev, next) ? prev : next));
  }, []);

  const loadStatus = useCallback(async () => {
    const next = await App.GetMiningStatus();
    if (mounted.current) keepStatus(next);
  }, [keepStatus]);

  useEffect(() => {
    void (async () => {
      await loadHardware();
      await loadStatus().catch(() => undefined);
    })();
    const unsubscribe = eventsOn(kMiningEvent, (...args: unknown[]) => {
      const next = readMiningStatus(args[0]);
      if (!next) return;
      lastEventAt.current = Date.now();
      keepStatus(next);
    });
    if (!consentGiven() && isInEU()) notify({ consentOpen: true });
    // Someone signed in on this computer: after a sign-out the landing offers "Sign in" first.
    markAccountUsed();
    return unsubscribe;
  }, [loadHardware, loadStatus, keepStatus, notify]);

  const visible = usePageVisible();
  useEffect(() => {
    if (!on || !visible) return;
    const id = setInterval(() => {
      // Events bring every change; the poll only stands in for a silent event channel, so it
      // asks nothing while reports keep coming (a long task reports its progress every second).
      if (Date.now() - lastEventAt.current < kStatusPollMs) return;
      loadStatus().catch(() => undefined);
    }, kStatusPollMs);
    return () => clearInterval(id);
  }, [on, visible, loadStatus]);

  const toggleMining = async () => {
    notify({ problem: null, startFailed: '' });
    startBusy('mining');
    const wasOn = on;
    try {
      if (wasOn) {
        // The worker stops at the click; the labels are paced after it, so no task is taken
        // while they show.
        showBusy(kStopping);
        App.StopMining().catch(() => undefined);
        await randomPause(640, 420);
        showBusy(kReleasing);
        await randomPause(720, 480);
        await loadStatus();
        showBusy(kFinalizing);
        await randomPause(360, 280);
      } else {
        if (!consentGiven() && isInEU()) {
          notify({ consentOpen: true, problem: { title: kConsentTitle, text: kConsentRequiredToStart, details: '' } });
          return;
        }
        showBusy(kCheckingOllama);
        try {
          await App.CheckOllamaMiningPrerequisites();
        } catch (err) {
          let next = problemOf(kCannotStart, err, kPrerequisitesFailed);
          // A server that answers but lacks the model: the app downloads it itself.
          const local = await App.CheckLocalModel().catch(() => null);
          if (local && local.installed === false) {
            notify({ missingModel: local.model });
            next = { title: kCannotStart, text: missingModelText(local.model), details: next.details };
          }
          notify({ problem: next, startFailed: next.text });
          return;
        }
        // Shown until read once; then never again.
        if (!activationNoticeRead()) notify({ activationNotice: true });
        showBusy(kAllocating);
        await randomPause(680, 450);
        await App.StartMining();
        showBusy(kHandshaking);
        await randomPause(920, 550);
        await loadStatus();
        showBusy(kBringingOnline);
        await randomPause(480, 380);
      }
    } catch (err) {
      const next = problemOf(wasOn ? kCannotStop : kCannotStart, err, kMiningChangeFailed);
      notify(wasOn ? { problem: next } : { problem: next, startFailed: next.text });
    } finally {
      endBusy();
    }
  };

  // Signing out stops mining: asked first while mining.
  const requestSignOut = () => {
    if (on) notify({ confirmSignOut: true });
    else void signOut();
  };

  const signOut = async () => {
    notify({ confirmSignOut: false });
    startBusy('logout', kSigningOut);
    try {
      await randomPause(400, 280);
      await App.Logout();
      setLoggedIn(false);
      clearHardware();
      await loadStatus().catch(() => undefined);
      navigate('/');
    } catch (err) {
      notify({ problem: problemOf(kCannotSignOut, err, '') });
    } finally {
      endBusy();
    }
  };

  const requestReview = async () => {
    let email = '';
    try {
      email = (await App.Session()).email ?? '';
    } catch {
      // The draft still goes out, naming the user as unknown.
    }
    window.open(reviewMailto(email, new Date()), '_blank');
    notify({ reviewNote: kReviewNote });
  };

  const agreeConsent = () => {
    storeConsent();
    notify({ consentOpen: false, problem: null });
  };
  const declineConsent = useCallback(() => {
    notify({ consentOpen: false, problem: { title: kConsentTitle, text: kConsentDeclined, details: '' } });
  }, [notify]);
  const closeActivation = useCallback(() => {
    markActivationNoticeRead();
    notify({ activationNotice: false });
  }, [notify]);
  const closeReview = useCallback(() => notify({ reviewNote: '' }), [notify]);
  const keepMining = useCallback(() => notify({ confirmSignOut: false }), [notify]);

  const miningBusy = busy && busyOrigin === 'mining';
  const logoutBusy = busy && busyOrigin === 'logout';

  // Callbacks that keep their identity, so the memoised header and cards draw only for what changed.
  const onToggleMining = useStableCallback(() => {
    if (!busy) void toggleMining();
  });
  const onSignOut = useStableCallback(requestSignOut);
  const onRefreshHardware = useStableCallback(() => void hardware.refresh());
  const onRequestReview = useStableCallback(() => void requestReview());
  const onFix = useStableCallback((fix: string) =>
    void runFix(fix, {
      navigate,
      showModelDownload: (model) => notify({ missingModel: model }),
      reload: loadStatus,
      miningOn: on,
    }),
  );

  return (
    <div className="dashboard">
      <DashHeader
        state={state}
        compact={scrollY > kCompactButtonScrollY}
        busy={busy}
        miningBusy={miningBusy}
        logoutBusy={logoutBusy}
        busyLabel={busyLabel}
        onToggleMining={onToggleMining}
        onSignOut={onSignOut}
      />
      <DashNav />
      <main className="dash-main">
        <h1 className="sr-only">{kPageTitle}</h1>
        <div className="alert-stack">
          {problem && (
            <Banner tone={problem.title === kConsentTitle ? 'amber' : 'red'} title={problem.title} text={problem.text} details={problem.details} testId="problem-banner">
              {problem.title === kCannotStart && !missingModel && (
                <button type="button" className="btn btn-ghost btn-small" onClick={() => void toggleMining()} disabled={busy}>
                  {kTryAgain}
                </button>
              )}
            </Banner>
          )}
          {state.kind === 'reconnecting' && (
            <Banner tone="amber" title={kMasterDownTitle} text={`${kMasterDownText} ${nextTryText(status, now)}`} details={sentence(status?.activityMessage ?? '')} testId="reconnect-banner">
              <button type="button" className="btn btn-ghost btn-small" onClick={() => App.RetryMiningNow().catch(() => undefined)}>
                {kRetryNow}
              </button>
            </Banner>
          )}
          <AutostartOffer tasksCompleted={status?.tasksCompleted} />
          {activationNotice && (
            <Toast title={kActivationTitle} text={kActivationText} closeLabel={kActivationDismiss} onClose={closeActivation} />
          )}
          {reviewNote && <Toast title={kReviewTitle} text={reviewNote} closeLabel={kReviewDismiss} onClose={closeReview} />}
        </div>
        {onOverview && <PausedRow status={status} />}
        {onOverview && (
          <WhyLine status={status} busy={busy} onFix={onFix} />
        )}
        {missingModel && (
          <ModelDownload
            model={missingModel}
            onReady={() => {
              notify({ problem: null, startFailed: '' });
            }}
          />
        )}
        <Routes>
          <Route
            index
            element={
              <OverviewSection
                status={status}
                state={state}
                profile={hardware.profile}
                busy={busy}
                miningBusy={miningBusy}
                busyLabel={busyLabel}
                hwRefreshing={hardware.refreshing}
                profileLoading={hardware.loading}
                onToggleMining={onToggleMining}
                onRefreshHardware={onRefreshHardware}
                onRequestReview={onRequestReview}
              />
            }
          />
          <Route path="network" element={<NetworkSection />} />
          <Route path="profile" element={<ProfileSection />} />
          <Route path="mining" element={<MiningSection />} />
          <Route path="history" element={<HistorySection tasksCompleted={status?.tasksCompleted} />} />
          <Route path="activity" element={<ActivitySection />} />
          <Route path="support" element={<SupportSection />} />
        </Routes>
      </main>
      {consentOpen && <ConsentDialog onAgree={agreeConsent} onDecline={declineConsent} />}
      {confirmSignOut && (
        <Dialog title={kSignOutTitle} text={kSignOutText} onEscape={keepMining}>
          <button type="button" className="btn btn-ghost" onClick={keepMining}>
            {kKeepMining}
          </button>
          <button type="button" className="btn btn-danger" onClick={() => void signOut()}>
            {kStopAndSignOut}
          </button>
        </Dialog>
      )}
    </div>
  );
}

interface DashHeaderProps {
  state: MiningState;
  // Scrolled past the overview's button: the header carries one.
  compact: boolean;
  busy: boolean;
  miningBusy: boolean;
  logoutBusy: boolean;
  busyLabel: string;
  onToggleMining: () => void;
  onSignOut: () => void;
}

const DashHeader = memo(function DashHeader(props: DashHeaderProps) {
  const { state, busy, miningBusy, logoutBusy, busyLabel } = props;
  return (
    <header className="dash-header">
      <StatusLogo withLabel />
      <div className="dash-header__actions">
        <span
          className={`pill pill--${state.tone}`}
          data-testid="mining-pill"
          data-state={state.kind}
          title={state.detail}
        >
          {state.kind === 'mining' && <span className="pill__dot" aria-hidden="true" />}
          <span className="sr-only">{kStatusLabel}</span>
          {state.label}
        </span>
        {props.compact && (
          <button
            type="button"
            className={`btn btn-compact ${state.action === 'stop' ? 'btn-danger' : 'btn-accent'}`}
            // Not disabled while busy: the button keeps the keyboard focus through the change.
            aria-disabled={busy}
            onClick={props.onToggleMining}
            data-testid="header-mining-button"
          >
            {miningBusy && <Spinner />}
            {miningBusy ? busyLabel : state.action === 'stop' ? kCompactStop : kCompactStart}
          </button>
        )}
        <button type="button" className="btn btn-ghost" onClick={props.onSignOut} disabled={busy}>
          {logoutBusy && <Spinner />}
          {logoutBusy ? busyLabel : kSignOut}
        </button>
      </div>
    </header>
  );
});

const DashNav = memo(function DashNav() {
  return (
    <nav className="dash-nav" aria-label={kNavLabel}>
      <NavLink to="/dashboard" end className="dash-nav__link dash-nav__link--overview">
        {kNavOverview}
      </NavLink>
      <NavLink to="/dashboard/network" className="dash-nav__link dash-nav__link--network">
        {kNavNetwork}
      </NavLink>
      <NavLink to="/dashboard/mining" className="dash-nav__link dash-nav__link--mining">
        {kNavMining}
      </NavLink>
      <NavLink to="/dashboard/history" className="dash-nav__link dash-nav__link--history">
        {kNavHistory}
      </NavLink>
      <NavLink to="/dashboard/activity" className="dash-nav__link dash-nav__link--activity">
        {kNavActivity}
      </NavLink>
      <NavLink to="/dashboard/profile" className="dash-nav__link dash-nav__link--profile">
        {kNavProfile}
      </NavLink>
      <NavLink to="/dashboard/support" className="dash-nav__link dash-nav__link--support">
        {kNavSupport}
      </NavLink>
    </nav>
  );
});
