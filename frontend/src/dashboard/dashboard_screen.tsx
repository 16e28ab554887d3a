import { useCallback, useEffect, useRef, useState } from 'react';
import { NavLink, Route, Routes, useMatch, useNavigate } from 'react-router';
import { App, eventsOn, readMiningStatus, type MiningStatus } from '../bridge';
import { useAuth } from '../auth';
import { consentGiven, isInEU, storeConsent } from '../consent';
import { failureText } from '../failure';
import { randomPause } from '../pause';
import { supportMailbox } from '../settings';
import { StatusLogo } from '../ui/logo';
import { usePageVisible } from '../visibility';
import { Spinner } from '../ui/spinner';
import { ActivitySection } from './activity_section';
import { AlertStack } from './alerts';
import { ConsentDialog } from './consent_dialog';
import { MiningSection } from './mining_section';
import { NetworkSection } from './network_section';
import { OverviewSection } from './overview_section';
import { PausedRow } from './paused_row';
import { ProfileSection } from './profile_section';
import { runFix, WhyLine } from './why_line';
import { missingModelText, ModelDownload } from './model_download';
import { markAccountUsed } from '../account_used';
import { useBusy, useHardwareProfile, useNotices, useScrollY } from './dashboard_state';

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

const kLive = 'Live';
const kIdle = 'Idle';
const kCompactStop = 'Stop';
const kCompactStopHint = 'Stop mining';
const kCompactStart = 'Start mining';
const kCompactStartHint = 'Start mining';
const kSignOut = 'Sign out';
const kNavLabel = 'Dashboard sections';
const kNavOverview = 'Overview';
const kNavNetwork = 'Network';
const kNavMining = 'Mining settings';
const kNavProfile = 'Profile';
const kNavActivity = 'Activity';

const kReviewSubject = 'ZELVORANT Human Review Request';
const kReviewLine = 'Please review the AI-generated output and routing decision for my account.';
const kReviewUserPrefix = 'User: ';
const kReviewUnknownUser = 'unknown';
const kReviewTimePrefix = 'Timestamp: ';
const kReviewNote = 'Human review request draft opened in your email client.';

export type { BusyOrigin } from './dashboard_state';

export function miningOn(status: MiningStatus | null): boolean {
  return status !== null && (status.connected === true || status.listening === true);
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
  const { pageError, setupAlert, connectionAlert, activationNotice, consentOpen, reviewNote, missingModel } = notices;
  const scrollY = useScrollY();

  const on = miningOn(status);
  const onOverview = useMatch('/dashboard') !== null;
  const pageErrorRef = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    // The page error stands at the bottom: bring it into view when it appears.
    if (pageError) pageErrorRef.current?.scrollIntoView?.({ block: 'nearest' });
  }, [pageError]);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const hardware = useHardwareProfile(mounted);
  const { loadFirst: loadHardware, clear: clearHardware } = hardware;

  const loadStatus = useCallback(async () => {
    const next = await App.GetMiningStatus();
    if (mounted.current) setStatus(next);
  }, []);

  useEffect(() => {
    void (async () => {
      await loadHardware();
      await loadStatus().catch(() => undefined);
    })();
    const unsubscribe = eventsOn(kMiningEvent, (...args: unknown[]) => {
      const next = readMiningStatus(args[0]);
      if (next) setStatus(next);
    });
    if (!consentGiven() && isInEU()) notify({ consentOpen: true });
    // Someone signed in on this computer: after a sign-out the landing offers "Sign in" first.
    markAccountUsed();
    return unsubscribe;
  }, [loadHardware, loadStatus, notify]);

  const visible = usePageVisible();
  useEffect(() => {
    if (!on || !visible) return;
    const id = setInterval(() => {
      loadStatus().catch(() => undefined);
    }, kStatusPollMs);
    return () => clearInterval(id);
  }, [on, visible, loadStatus]);

  const toggleMining = async () => {
    notify({ pageError: '', connectionAlert: '', setupAlert: '' });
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
          notify({ consentOpen: true, pageError: kConsentRequiredToStart });
          return;
        }
        showBusy(kCheckingOllama);
        try {
          await App.CheckOllamaMiningPrerequisites();
        } catch (err) {
          let text = failureText(err, kPrerequisitesFailed);
          // A server that answers but lacks the model: the app downloads it itself.
          const local = await App.CheckLocalModel().catch(() => null);
          if (local && local.installed === false) {
            notify({ missingModel: local.model });
            text = missingModelText(local.model);
          }
          notify({ pageError: text, setupAlert: text });
          return;
        }
        notify({ activationNotice: true });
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
      const text = failureText(err, kMiningChangeFailed);
      notify(wasOn ? { pageError: text } : { pageError: text, connectionAlert: text });
    } finally {
      endBusy();
    }
  };

  const signOut = async () => {
    startBusy('logout', kSigningOut);
    try {
      await randomPause(400, 280);
      await App.Logout();
      setLoggedIn(false);
      clearHardware();
      await loadStatus().catch(() => undefined);
      navigate('/');
    } catch (err) {
      notify({ pageError: failureText(err, '') });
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
    notify({ consentOpen: false, pageError: '' });
  };
  const declineConsent = () => {
    notify({ consentOpen: false, pageError: kConsentDeclined });
  };

  const miningBusy = busy && busyOrigin === 'mining';
  const logoutBusy = busy && busyOrigin === 'logout';

  return (
    <div className="dashboard">
      <header className="dash-header">
        <StatusLogo withLabel />
        <div className="dash-header__actions">
          <span className={`pill ${on ? 'pill--live' : 'pill--idle'}`} data-testid="mining-pill">
            {on && <span className="pill__dot" aria-hidden="true" />}
            {on ? kLive : kIdle}
          </span>
          {scrollY > kCompactButtonScrollY && (
            <button
              type="button"
              className={`btn btn-compact ${on ? 'btn-danger' : 'btn-accent'}`}
              title={on ? kCompactStopHint : kCompactStartHint}
              onClick={() => void toggleMining()}
              disabled={busy}
              data-testid="header-mining-button"
            >
              {miningBusy && <Spinner />}
              {miningBusy ? busyLabel : on ? kCompactStop : kCompactStart}
            </button>
          )}
          <button
            type="button"
            className="btn btn-ghost"
            onClick={() => void signOut()}
            disabled={busy}
          >
            {logoutBusy && <Spinner />}
            {logoutBusy ? busyLabel : kSignOut}
          </button>
        </div>
      </header>
      <AlertStack
        setupAlert={setupAlert}
        connectionAlert={connectionAlert}
        activationNotice={activationNotice}
        onDismissSetup={() => notify({ setupAlert: '' })}
        onDismissConnection={() => notify({ connectionAlert: '' })}
        onDismissActivation={() => notify({ activationNotice: false })}
      />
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
        <NavLink to="/dashboard/activity" className="dash-nav__link dash-nav__link--activity">
          {kNavActivity}
        </NavLink>
        <NavLink to="/dashboard/profile" className="dash-nav__link dash-nav__link--profile">
          {kNavProfile}
        </NavLink>
      </nav>
      <main className="dash-main">
        {onOverview && <PausedRow status={status} />}
        {onOverview && (
          <WhyLine
            status={status}
            busy={busy}
            onFix={(fix) =>
              void runFix(fix, {
                navigate,
                showModelDownload: (model) => notify({ missingModel: model }),
                reload: loadStatus,
                miningOn: on,
              })
            }
          />
        )}
        {missingModel && (
          <ModelDownload
            model={missingModel}
            onReady={() => {
              notify({ setupAlert: '', pageError: '' });
            }}
          />
        )}
        <Routes>
          <Route
            index
            element={
              <OverviewSection
                status={status}
                profile={hardware.profile}
                miningOn={on}
                busy={busy}
                miningBusy={miningBusy}
                busyLabel={busyLabel}
                hwRefreshing={hardware.refreshing}
                profileLoading={hardware.loading}
                reviewNote={reviewNote}
                onToggleMining={() => void toggleMining()}
                onRefreshHardware={() => void hardware.refresh()}
                onRequestReview={() => void requestReview()}
              />
            }
          />
          <Route path="network" element={<NetworkSection />} />
          <Route path="profile" element={<ProfileSection />} />
          <Route path="activity" element={<ActivitySection />} />
          <Route path="mining" element={<MiningSection tasksCompleted={status?.tasksCompleted} />} />
        </Routes>
      </main>
      {pageError && (
        <p className="page-error" role="alert" ref={pageErrorRef}>
          {pageError}
        </p>
      )}
      {consentOpen && <ConsentDialog onAgree={agreeConsent} onDecline={declineConsent} />}
    </div>
  );
}
