import { fireEvent, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  advance,
  deferred,
  flush,
  installFakeBridge,
  signedIn,
  signedOut,
  type FakeBridge,
} from '../test/fake_bridge';
import { currentRoute, renderApp } from '../test/render_app';
import { repairSteps } from './launch_overlay';

beforeEach(() => {
  vi.useFakeTimers();
  // Random pauses take their base length.
  vi.spyOn(Math, 'random').mockReturnValue(0);
});

const overlay = () => screen.queryByRole('region', { name: 'Launch preparation' });

function type(label: string, value: string) {
  fireEvent.change(screen.getByLabelText(label), { target: { value } });
}

// Starts signed out with launch preparation answered at once, and waits until the overlay is gone.
async function landingReady(route: string, handlers: Record<string, (...a: unknown[]) => unknown> = {}) {
  const fake = installFakeBridge(handlers);
  renderApp(route);
  await advance(1000);
  expect(overlay()).toBeNull();
  return fake;
}

describe('launch overlay', () => {
  it('covers the sign-up form on first start and fades 480 ms after success, gone at 900 ms', async () => {
    const prepare = deferred();
    const fake = installFakeBridge({ PrepareLocalInferenceForLaunch: () => prepare.promise });
    renderApp('/');
    await flush();
    expect(currentRoute()).toBe('/signup');
    expect(screen.getByRole('heading', { name: 'Create your account' })).toBeInTheDocument();
    const region = overlay()!;
    expect(region).toHaveAttribute('data-phase', 'visible');
    expect(region).toHaveAttribute('aria-busy', 'true');
    expect(within(region).getByRole('status')).toHaveTextContent('Starting HELM…');
    expect(fake.listenerCount('ollama:prepare')).toBe(1);

    await advance(5000);
    expect(overlay()).toHaveAttribute('data-phase', 'visible');

    prepare.resolve();
    await flush();
    await advance(479);
    expect(overlay()).toHaveAttribute('data-phase', 'visible');
    await advance(1);
    expect(overlay()).toHaveAttribute('data-phase', 'exiting');
    await advance(419);
    expect(overlay()).toHaveAttribute('data-phase', 'exiting');
    await advance(1);
    expect(overlay()).toBeNull();
    expect(fake.callsOf('PrepareLocalInferenceForLaunch')).toHaveLength(1);
  });

  it('shows each prepare payload: message, model, determinate and indeterminate progress', async () => {
    const fake = installFakeBridge({ PrepareLocalInferenceForLaunch: () => new Promise(() => {}) });
    renderApp('/');
    await flush();
    const region = overlay()!;
    const emit = async (payload: unknown) => {
      fake.emit('ollama:prepare', payload);
      await flush(1);
    };

    await emit({ phase: 'pulling', percent: 7.25, message: 'Downloading model weights…', model: 'deepseek-r1:8b' });
    expect(within(region).getByRole('status')).toHaveTextContent('Downloading model weights…');
    expect(within(region).getByText('Model · deepseek-r1:8b')).toBeInTheDocument();
    expect(screen.getByTestId('launch-percent')).toHaveTextContent('7.3%');
    expect(within(region).getByRole('progressbar')).toHaveAttribute('aria-valuenow', '7.25');
    expect(screen.queryByTestId('launch-dots')).toBeNull();

    await emit({ phase: 'pulling', percent: 42.6, message: 'x', model: 'm' });
    expect(screen.getByTestId('launch-percent')).toHaveTextContent('43%');

    await emit({ phase: 'pulling', percent: 250, message: 'x' });
    expect(screen.getByTestId('launch-percent')).toHaveTextContent('100%');
    expect(within(region).queryByText(/^Model · /)).toBeNull();

    await emit({ phase: 'pulling', percent: -1, message: 'Preparing the model…', model: 'm' });
    expect(screen.queryByTestId('launch-percent')).toBeNull();
    expect(within(region).getByText('Connecting to registry…')).toBeInTheDocument();
    expect(within(region).getByRole('progressbar')).toHaveAttribute('aria-busy', 'true');

    for (const phase of ['checking', 'repairing', 'ready', 'skipped_mock']) {
      await emit({ phase, percent: 100, message: phase, model: 'm' });
      expect(within(region).getByRole('progressbar')).toHaveAttribute('aria-busy', 'true');
      expect(within(region).queryByText('Connecting to registry…')).toBeNull();
      expect(within(region).queryByText('Model · m')).toBeNull();
      expect(screen.getByTestId('launch-dots')).toBeInTheDocument();
    }

    await emit({ phase: 'mystery', percent: 50, message: '' });
    expect(within(region).queryByRole('progressbar')).toBeNull();
    expect(screen.getByTestId('launch-track-empty')).toBeInTheDocument();
    expect(within(region).getByRole('status')).toHaveTextContent('Initializing HELM…');

    // Anything but a record is ignored; odd fields fall back.
    await emit('not a record');
    await emit(null);
    expect(within(region).getByRole('status')).toHaveTextContent('Initializing HELM…');
    await emit({ phase: 'pulling', percent: '12', message: 5, model: 7, showRepair: 'true' });
    expect(within(region).getByText('Connecting to registry…')).toBeInTheDocument();
    // While preparing, the only control is the way to stop it.
    expect(within(region).getAllByRole('button').map((b) => b.textContent)).toEqual(['Cancel']);
  });

  it('lists each repair step as it comes, cancels, then offers Try again, the repair and the engine log', async () => {
    let prepareCalls = 0;
    const running = deferred();
    const fake = installFakeBridge({
      PrepareLocalInferenceForLaunch: () => (++prepareCalls === 1 ? running.promise : new Promise(() => {})),
      CancelLocalInference: () => {
        fake.emit('ollama:prepare', { phase: 'error', percent: -1, message: 'Stopped. Nothing more runs until you try again.', showRepair: true });
        running.reject(new Error('context canceled'));
      },
      GetEngineLog: () => ({ path: '/x/logs/ollama-serve.stderr.log', lines: ['listen tcp: address already in use', 'exit status 1'] }),
    });
    renderApp('/');
    await flush();
    const region = overlay()!;
    for (const message of ['Setting up your local AI engine automatically…', 'Stopping the local AI engine…', 'Stopping the local AI engine…', 'Starting your local AI engine…']) {
      fake.emit('ollama:prepare', { phase: 'repairing', percent: -1, message });
      await flush(1);
    }
    const steps = within(region).getByRole('list', { name: 'Repair steps' });
    expect(within(steps).getAllByRole('listitem').map((li) => li.textContent)).toEqual([
      'Setting up your local AI engine automatically…',
      'Stopping the local AI engine…',
      'Starting your local AI engine…',
    ]);

    fireEvent.click(within(region).getByRole('button', { name: 'Cancel' }));
    await flush();
    expect(fake.callsOf('CancelLocalInference')).toHaveLength(1);
    expect(within(region).queryByRole('button', { name: 'Cancel' })).toBeNull();
    expect(within(region).getByRole('status')).toHaveTextContent('Stopped. Nothing more runs until you try again.');
    expect(within(region).getByRole('button', { name: 'Automatically Repair & Restart AI Engine' })).toBeEnabled();
    expect(screen.getByTestId('engine-log')).toHaveTextContent('listen tcp: address already in use exit status 1');

    fireEvent.click(within(region).getByRole('button', { name: 'Try again' }));
    await flush();
    expect(fake.callsOf('PrepareLocalInferenceForLaunch')).toHaveLength(2);
    expect(within(region).queryByRole('list', { name: 'Repair steps' })).toBeNull();
    expect(screen.queryByTestId('engine-log')).toBeNull();
    expect(within(region).getByRole('button', { name: 'Cancel' })).toBeEnabled();
  });

  it('a cancelled repair shows no failure, only the way to go on', async () => {
    const repair = deferred();
    const fake = installFakeBridge({
      PrepareLocalInferenceForLaunch: () => Promise.reject(new Error('local AI engine unavailable after automatic repair')),
      RepairLocalAIEngine: () => repair.promise,
      CancelLocalInference: () => repair.reject(new Error('context canceled')),
      GetEngineLog: () => ({ path: '', lines: [] }),
    });
    renderApp('/');
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Automatically Repair & Restart AI Engine' }));
    await flush();
    fireEvent.click(within(overlay()!).getByRole('button', { name: 'Cancel' }));
    await flush();
    expect(fake.callsOf('CancelLocalInference')).toHaveLength(1);
    expect(within(overlay()!).queryByRole('alert')).toBeNull();
    expect(screen.getByRole('button', { name: 'Automatically Repair & Restart AI Engine' })).toBeEnabled();
    expect(screen.getByRole('button', { name: 'Try again' })).toBeEnabled();
    expect(screen.getByText('The engine has not written a log yet.')).toBeInTheDocument();
  });

  it('tells size, speed and time left of the download', async () => {
    let now = 0;
    vi.spyOn(Date, 'now').mockImplementation(() => now);
    const fake = installFakeBridge({ PrepareLocalInferenceForLaunch: () => new Promise(() => {}) });
    renderApp('/');
    await flush();
    fake.emit('ollama:prepare', { phase: 'pulling', percent: 10, message: 'Downloading model weights…', completed: 500_000_000, total: 5_000_000_000 });
    await flush(1);
    expect(screen.getByTestId('download-size')).toHaveTextContent('500.0 MB of 5.0 GB');
    expect(screen.queryByTestId('download-speed')).toBeNull();
    now = 2000;
    fake.emit('ollama:prepare', { phase: 'pulling', percent: 30, message: 'Downloading model weights…', completed: 1_500_000_000, total: 5_000_000_000 });
    await flush(1);
    expect(screen.getByTestId('download-speed')).toHaveTextContent('500.0 MB/s');
    expect(screen.getByTestId('download-time-left')).toHaveTextContent('7 s left');
  });

  it('shows the repair button as soon as a payload asks for it', async () => {
    const fake = installFakeBridge({ PrepareLocalInferenceForLaunch: () => new Promise(() => {}) });
    renderApp('/');
    await flush();
    expect(overlay()).toHaveAttribute('aria-busy', 'true');
    fake.emit('ollama:prepare', { phase: 'error', percent: -1, message: 'HELM could not start', showRepair: true });
    await flush(1);
    expect(screen.getByRole('button', { name: 'Automatically Repair & Restart AI Engine' })).toBeEnabled();
    expect(overlay()).toHaveAttribute('aria-busy', 'false');
    expect(screen.queryByTestId('launch-dots')).toBeNull();
  });

  it('repairs then prepares again, and dismisses after that succeeds', async () => {
    const repair = deferred();
    let prepareCalls = 0;
    const fake = installFakeBridge({
      PrepareLocalInferenceForLaunch: () => (++prepareCalls === 1 ? Promise.reject('model check failed') : undefined),
      RepairLocalAIEngine: () => repair.promise,
    });
    renderApp('/');
    await flush();
    const button = screen.getByRole('button', { name: 'Automatically Repair & Restart AI Engine' });
    expect(overlay()).toHaveAttribute('data-phase', 'visible');
    // A failed preparation alone shows no repair error.
    expect(within(overlay()!).queryByRole('alert')).toBeNull();

    fireEvent.click(button);
    await flush();
    const busyButton = screen.getByRole('button', { name: 'Repairing AI engine…' });
    expect(busyButton).toBeDisabled();
    expect(fake.methods().filter((m) => m !== 'Session' && m !== 'TaskChannel')).toEqual([
      'PrepareLocalInferenceForLaunch',
      'GetEngineLog',
      'RepairLocalAIEngine',
    ]);

    repair.resolve();
    await flush();
    expect(fake.methods().filter((m) => m !== 'Session' && m !== 'TaskChannel')).toEqual([
      'PrepareLocalInferenceForLaunch',
      'GetEngineLog',
      'RepairLocalAIEngine',
      'PrepareLocalInferenceForLaunch',
    ]);
    expect(screen.queryByRole('button', { name: /Repair/ })).toBeNull();
    await advance(900);
    expect(overlay()).toBeNull();
  });

  it.each([
    ['repair fails with a message', () => Promise.reject(new Error('the bundled AI engine was not found — please reinstall ZELVORANT HELM')), () => undefined, 'the bundled AI engine was not found — please reinstall ZELVORANT HELM'],
    ['repair fails without a message', () => Promise.reject(new Error('')), () => undefined, 'Repair could not be completed.'],
    ['preparation after repair fails', () => undefined, () => Promise.reject('model "m" is still not available after download'), 'model "m" is still not available after download'],
  ])('%s', async (_name, repairAnswer, secondPrepare, shown) => {
    let prepareCalls = 0;
    installFakeBridge({
      PrepareLocalInferenceForLaunch: () => (++prepareCalls === 1 ? Promise.reject('first') : secondPrepare()),
      RepairLocalAIEngine: repairAnswer,
    });
    renderApp('/');
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Automatically Repair & Restart AI Engine' }));
    await flush();
    expect(within(overlay()!).getByRole('alert')).toHaveTextContent(shown);
    expect(screen.getByRole('button', { name: 'Automatically Repair & Restart AI Engine' })).toBeEnabled();
    await advance(2000);
    expect(overlay()).toHaveAttribute('data-phase', 'visible');
  });
});

describe('a saved session that was not restored', () => {
  it('says why the user is signed out', async () => {
    const reason =
      'the saved session could not be checked with the Master Node at http://m:1: context deadline exceeded';
    await landingReady('/', { Session: () => ({ ...signedOut, restoreError: reason }) });
    expect(screen.getByRole('alert')).toHaveTextContent(reason);
    expect(screen.getByRole('heading', { name: 'Create your account' })).toBeInTheDocument();
  });
});

describe('sign-in form', () => {
  it.each([
    ['   ', 'secret', 'Enter your email.', ''],
    ['ada@example', 'secret', 'Enter a whole email address, like name@example.com.', ''],
    ['ada@example.com', '', '', 'Enter your password.'],
    ['', '', 'Enter your email.', 'Enter your password.'],
  ])('refuses email %j / password %j before any call, each error under its field', async (email, password, emailError, passwordError) => {
    const fake = await landingReady('/signin');
    type('Email', email);
    type('Password', password);
    fireEvent.click(screen.getByRole('button', { name: 'Sign In to Helm' }));
    await flush();
    for (const [label, error] of [['Email', emailError], ['Password', passwordError]] as const) {
      const field = screen.getByLabelText(label);
      if (error === '') {
        expect(field).not.toHaveAttribute('aria-invalid');
        continue;
      }
      expect(field).toHaveAttribute('aria-invalid', 'true');
      expect(document.getElementById(field.getAttribute('aria-describedby') ?? '')).toHaveTextContent(error);
    }
    expect(fake.callsOf('Login')).toHaveLength(0);
    // Checked as typed from now on: a fixed field loses its error at once.
    type('Email', 'ada@example.com');
    await flush(1);
    expect(screen.getByLabelText('Email')).not.toHaveAttribute('aria-invalid');
  });

  it('paces the labels, signs in with the trimmed email and opens the dashboard', async () => {
    let session = signedOut;
    const fake = await landingReady('/signin', {
      Session: () => session,
      Login: () => {
        session = signedIn;
      },
    });
    type('Email', '  ada@example.com ');
    type('Password', ' pw ');
    fireEvent.click(screen.getByRole('button', { name: 'Sign In to Helm' }));
    await flush();
    expect(screen.getByRole('button', { name: 'Authorizing access…' })).toBeDisabled();
    expect(screen.getByLabelText('Email')).toBeDisabled();
    expect(screen.getByLabelText('Password')).toBeDisabled();
    await advance(359);
    expect(fake.callsOf('Login')).toHaveLength(0);
    await advance(1);
    expect(fake.callsOf('Login')).toEqual([['ada@example.com', ' pw ']]);
    expect(screen.getByRole('button', { name: 'Securing session…' })).toBeDisabled();
    await advance(519);
    expect(currentRoute()).toBe('/signin');
    await advance(1);
    expect(currentRoute()).toBe('/dashboard');
    expect(screen.getByRole('navigation', { name: 'Dashboard sections' })).toBeInTheDocument();
  });

  it('leaves the user where they went when the client announced the sign-in before the labels ended', async () => {
    let session = signedOut;
    let fake: FakeBridge | null = null;
    fake = await landingReady('/signin', {
      Session: () => session,
      Login: () => {
        session = signedIn;
        fake?.emit('session:update', signedIn);
      },
    });
    type('Email', 'ada@example.com');
    type('Password', 'pw');
    fireEvent.click(screen.getByRole('button', { name: 'Sign In to Helm' }));
    await advance(360);
    expect(currentRoute()).toBe('/dashboard');
    fireEvent.click(screen.getByRole('link', { name: 'Mining settings' }));
    await flush();
    expect(currentRoute()).toBe('/dashboard/mining');
    await advance(2000);
    expect(currentRoute()).toBe('/dashboard/mining');
  });

  it.each([
    [
      'Login refused',
      { Login: () => Promise.reject(Object.assign(new Error('login HTTP 401: bad password'), { code: 'auth_rejected' })) },
      'Invalid credentials. Please try again.',
    ],
    [
      'a 401 text without the code',
      { Login: () => Promise.reject(Object.assign(new Error('login HTTP 401: bad password'), { code: 'internal' })) },
      'login HTTP 401: bad password',
    ],
    ['a failure without text', { Login: () => Promise.reject('') }, 'Invalid credentials. Please try again.'],
    [
      'Master Node unreachable',
      {
        Login: () =>
          Promise.reject('cannot reach the Master Node at http://127.0.0.1:9: Post "http://127.0.0.1:9/v1/auth/login": Connection refused'),
      },
      'cannot reach the Master Node at http://127.0.0.1:9: Post "http://127.0.0.1:9/v1/auth/login": Connection refused',
    ],
    [
      'no sign-in service',
      {
        Login: () =>
          Promise.reject('the Master Node at http://m:1 has no sign-in service (HTTP 404): master auth API not available'),
      },
      'the Master Node at http://m:1 has no sign-in service (HTTP 404): master auth API not available',
    ],
    ['Session failing', { Session: vi.fn().mockResolvedValueOnce(signedOut).mockRejectedValue('x') }, 'x'],
    [
      'portal failing',
      { OpenExpressCompleteRegistration: () => Promise.reject('app not ready') },
      'app not ready',
    ],
  ])('tells a wrong password apart from other failures: %s', async (_name, handlers, text) => {
    await landingReady('/signin', handlers);
    type('Email', 'ada@example.com');
    type('Password', 'pw');
    fireEvent.click(screen.getByRole('button', { name: 'Sign In to Helm' }));
    await advance(1000);
    expect(screen.getByRole('alert')).toHaveTextContent(text);
    expect(screen.getByRole('button', { name: 'Sign In to Helm' })).toBeEnabled();
    expect(currentRoute()).toBe('/signin');
  });

  it('sends an unfinished registration to the check state, then signs in with the same password', async () => {
    let session = signedOut;
    let complete = false;
    const fake = await landingReady('/signin', {
      Session: () => session,
      Login: () => {
        session = { ...signedIn, loggedIn: false, mlmRegistrationReady: false };
      },
      PollExpressRegistrationStatus: () => ({ complete, userId: 'u-1' }),
      CompleteExpressRegistration: () => {
        session = signedIn;
      },
    });
    type('Email', ' ada@example.com');
    type('Password', 'hunter22');
    fireEvent.click(screen.getByRole('button', { name: 'Sign In to Helm' }));
    await advance(400);
    expect(fake.callsOf('OpenExpressCompleteRegistration')).toEqual([['ada@example.com']]);
    expect(currentRoute()).toBe('/signup');
    expect(screen.getByRole('alert')).toHaveTextContent(
      'Complete your profile on the portal page in your browser; this screen notices when you are done.',
    );
    expect(screen.getByTestId('express-check-text')).toHaveTextContent(
      'Complete your profile on the portal page opened in your browser for ada@example.com. This screen notices by itself when you are done.',
    );
    expect(screen.queryByText('Already have an account?')).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Check if you are signed in' }));
    await flush();
    expect(screen.getByRole('alert')).toHaveTextContent(
      'Registration is still pending. Complete the portal page in your browser, then try again.',
    );
    expect(fake.callsOf('CompleteExpressRegistration')).toHaveLength(0);

    complete = true;
    fireEvent.click(screen.getByRole('button', { name: 'Check if you are signed in' }));
    await flush();
    expect(fake.callsOf('CompleteExpressRegistration')).toEqual([['hunter22']]);
    expect(currentRoute()).toBe('/dashboard');
  });
});

describe('express form', () => {
  async function submitExpress(email: string, password: string, confirm: string) {
    type('Email', email);
    type('Password', password);
    type('Confirm password', confirm);
    fireEvent.click(screen.getByRole('button', { name: 'Create Express Account' }));
    await flush();
  }

  it.each([
    ['  ', 'longenough', 'longenough', 'Enter your email.'],
    ['ada@example', 'longenough', 'longenough', 'Enter a whole email address, like name@example.com.'],
    ['ada@example.com', 'seven77', 'seven77', 'Password must be at least 8 characters.'],
    ['ada@example.com', 'eight888', 'eight889', 'Passwords do not match.'],
  ])('refuses %j / %j / %j with its text before any call', async (email, password, confirm, text) => {
    const fake = await landingReady('/signup');
    await submitExpress(email, password, confirm);
    expect(screen.getByRole('alert')).toHaveTextContent(text);
    expect(fake.callsOf('LoginExpress')).toHaveLength(0);
  });

  it('accepts eight characters and opens the dashboard when registration is ready', async () => {
    let session = signedOut;
    const fake = await landingReady('/signup', {
      Session: () => session,
      LoginExpress: () => {
        session = signedIn;
      },
    });
    await submitExpress(' ada@example.com ', 'eight888', 'eight888');
    expect(fake.callsOf('LoginExpress')).toEqual([['ada@example.com', 'eight888']]);
    expect(fake.callsOf('OpenExpressCompleteRegistration')).toHaveLength(0);
    expect(currentRoute()).toBe('/dashboard');
  });

  it('opens the portal and enters the check state when registration is pending', async () => {
    const login = deferred();
    const portal = deferred();
    const fake = await landingReady('/signup', {
      LoginExpress: () => login.promise,
      OpenExpressCompleteRegistration: () => portal.promise,
    });
    await submitExpress('ada@example.com', 'eight888', 'eight888');
    expect(screen.getByRole('button', { name: 'Submitting enrollment request…' })).toBeDisabled();
    expect(screen.getByLabelText('Confirm password')).toBeDisabled();
    login.resolve();
    await flush();
    expect(screen.getByRole('button', { name: 'Completing registration' })).toBeDisabled();
    expect(
      screen.getByText(
        'Opening the MLM completion portal. Finish the profile flow in your browser, then return and click check.',
      ),
    ).toBeInTheDocument();
    expect(fake.callsOf('OpenExpressCompleteRegistration')).toEqual([['ada@example.com']]);
    portal.resolve();
    await flush();
    expect(screen.getByRole('button', { name: 'Check if you are signed in' })).toBeEnabled();
    expect(screen.queryByText('Already have an account?')).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each([
    ['with its message', () => Promise.reject('email already registered'), 'email already registered'],
    ['without a message', () => Promise.reject(new Error('')), 'Enrollment could not be completed. Please try again.'],
  ])('shows a failure %s', async (_name, answer, text) => {
    await landingReady('/signup', { LoginExpress: answer });
    await submitExpress('ada@example.com', 'eight888', 'eight888');
    expect(screen.getByRole('alert')).toHaveTextContent(text);
    expect(screen.getByRole('button', { name: 'Create Express Account' })).toBeEnabled();
  });

  describe('check state', () => {
    async function inCheckState(fake: FakeBridge) {
      await submitExpress('ada@example.com', 'eight888', 'eight888');
      expect(fake.callsOf('OpenExpressCompleteRegistration')).toHaveLength(1);
      return screen.getByRole('button', { name: 'Check if you are signed in' });
    }

    it('looks for the completion by itself while waiting and when the window comes back', async () => {
      let complete = false;
      let session = signedOut;
      const fake = await landingReady('/signup', {
        Session: () => session,
        PollExpressRegistrationStatus: () => ({ complete, userId: 'u' }),
        CompleteExpressRegistration: () => {
          session = signedIn;
        },
      });
      await inCheckState(fake);
      await advance(4000);
      expect(fake.callsOf('PollExpressRegistrationStatus')).toHaveLength(1);
      // Nothing is said while it is not done: the user is still on the portal page.
      expect(screen.queryByRole('alert')).toBeNull();
      fireEvent.click(screen.getByRole('button', { name: 'Open the page again' }));
      await flush();
      expect(fake.callsOf('OpenExpressCompleteRegistration')).toEqual([['ada@example.com'], ['ada@example.com']]);
      complete = true;
      window.dispatchEvent(new Event('focus'));
      await flush();
      expect(fake.callsOf('CompleteExpressRegistration')).toEqual([['eight888']]);
      expect(currentRoute()).toBe('/dashboard');
    });

    it('shows the busy label while checking', async () => {
      const poll = deferred<unknown>();
      const fake = await landingReady('/signup', { PollExpressRegistrationStatus: () => poll.promise });
      const button = await inCheckState(fake);
      fireEvent.click(button);
      await flush();
      expect(screen.getByRole('button', { name: 'Checking registration…' })).toBeDisabled();
      poll.resolve({ complete: false, userId: 'u', message: 'waiting for webhook' });
      await flush();
      expect(screen.getByRole('alert')).toHaveTextContent('waiting for webhook');
    });

    it.each([
      ['not complete, no message', () => ({ complete: false, userId: '' }), 'Registration is still pending. Complete the portal page in your browser, then try again.'],
      ['poll failing with a message', () => Promise.reject('registration poll: HTTP 502'), 'registration poll: HTTP 502'],
      ['poll failing without a message', () => Promise.reject(undefined), 'Could not check registration status.'],
    ])('%s', async (_name, answer, text) => {
      const fake = await landingReady('/signup', { PollExpressRegistrationStatus: answer });
      fireEvent.click(await inCheckState(fake));
      await flush();
      expect(screen.getByRole('alert')).toHaveTextContent(text);
      expect(screen.getByRole('button', { name: 'Check if you are signed in' })).toBeEnabled();
    });

    it('completes with the typed password and refreshes the session', async () => {
      let session = signedOut;
      const fake = await landingReady('/signup', {
        Session: () => session,
        PollExpressRegistrationStatus: () => ({ complete: true, userId: 'u-1' }),
        CompleteExpressRegistration: () => {
          session = signedIn;
        },
      });
      fireEvent.click(await inCheckState(fake));
      await flush();
      expect(fake.callsOf('CompleteExpressRegistration')).toEqual([['eight888']]);
      const methods = fake.methods();
      expect(methods[methods.indexOf('CompleteExpressRegistration') + 1]).toBe('Session');
      expect(currentRoute()).toBe('/dashboard');
    });
  });
});

describe('after signing out', () => {
  it('returns to the start without the launch overlay and stops listening for prepare events', async () => {
    let session = signedOut;
    const fake = await landingReady('/signin', {
      Session: () => session,
      Login: () => {
        session = signedIn;
      },
      Logout: () => {
        session = signedOut;
      },
    });
    expect(fake.callsOf('PrepareLocalInferenceForLaunch')).toHaveLength(1);
    type('Email', 'ada@example.com');
    type('Password', 'pw');
    fireEvent.click(screen.getByRole('button', { name: 'Sign In to Helm' }));
    await advance(1000);
    expect(currentRoute()).toBe('/dashboard');
    expect(fake.listenerCount('ollama:prepare')).toBe(0);

    fireEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    await advance(1000);
    // An account was used here: the start offers signing in again, not a new account.
    expect(currentRoute()).toBe('/signin');
    expect(screen.getByRole('heading', { name: 'Sign in' })).toBeInTheDocument();
    expect(overlay()).toBeNull();
    expect(fake.callsOf('PrepareLocalInferenceForLaunch')).toHaveLength(1);
  });
});

describe('reachable forms', () => {
  it('opens on the sign-up form on a new computer and on "Sign in" once an account was used', async () => {
    await landingReady('/');
    expect(currentRoute()).toBe('/signup');
  });

  it('opens on "Sign in" when an account was used in this web view', async () => {
    localStorage.setItem('zelvorant_account_used_v1', 'true');
    await landingReady('/');
    expect(currentRoute()).toBe('/signin');
  });

  it('names in the sign-in note only a control that exists', async () => {
    await landingReady('/signin');
    const note = screen.getByText(/After you complete MLM profile steps/);
    expect(note).not.toHaveTextContent('Check status');
    expect(note).toHaveTextContent('Check if you are signed in');
  });

  it('clears a form\'s error when switching forms', async () => {
    const scrolled = vi.fn();
    Element.prototype.scrollIntoView = scrolled;
    await landingReady('/signin', {
      Login: () => Promise.reject(Object.assign(new Error('login HTTP 401: wrong password'), { code: 'auth_rejected' })),
    });
    type('Email', 'ada@example.com');
    type('Password', 'wrong');
    fireEvent.click(screen.getByRole('button', { name: 'Sign In to Helm' }));
    await advance(1000);
    expect(screen.getByRole('alert')).toHaveTextContent('Invalid credentials. Please try again.');
    // A message below the fold is brought into view.
    expect(scrolled.mock.contexts).toContain(screen.getByRole('alert'));
    fireEvent.click(screen.getByRole('link', { name: 'Create account' }));
    await flush();
    expect(currentRoute()).toBe('/signup');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('leaves the check panel with Back, to the forms and their links', async () => {
    let signedInYet = false;
    await landingReady('/signin', {
      Login: () => {
        signedInYet = true;
      },
      Session: () =>
        signedInYet ? { ...signedOut, loggedIn: true, email: 'ada@example.com', mlmRegistrationReady: false } : signedOut,
      OpenExpressCompleteRegistration: () => undefined,
    });
    type('Email', 'ada@example.com');
    type('Password', 'pw');
    fireEvent.click(screen.getByRole('button', { name: 'Sign In to Helm' }));
    await advance(1000);
    expect(screen.getByRole('button', { name: 'Check if you are signed in' })).toBeInTheDocument();
    expect(screen.queryByRole('link', { name: 'Sign in' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Back' }));
    await flush();
    expect(screen.queryByRole('button', { name: 'Check if you are signed in' })).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByRole('button', { name: 'Create Express Account' })).toBeInTheDocument();
    fireEvent.click(screen.getByRole('link', { name: 'Sign in' }));
    await flush();
    expect(currentRoute()).toBe('/signin');
  });
});

describe('background and logo', () => {
  it('shows no video without an address, only the still gradient', async () => {
    vi.stubEnv('VITE_BG_VIDEO_URL', '');
    installFakeBridge({ PrepareLocalInferenceForLaunch: () => new Promise(() => {}) });
    renderApp('/');
    await flush();
    expect(overlay()!.querySelector('video')).toBeNull();
    expect(overlay()!.querySelector('.launch__backdrop')).not.toBeNull();
    vi.unstubAllEnvs();
  });

  it('plays the configured video muted and looping, and drops it when it cannot load', async () => {
    vi.stubEnv('VITE_BG_VIDEO_URL', 'https://media.example/helm.mp4');
    installFakeBridge({ PrepareLocalInferenceForLaunch: () => new Promise(() => {}) });
    renderApp('/');
    await flush();
    const video = overlay()!.querySelector('video')!;
    expect(video).toHaveAttribute('src', 'https://media.example/helm.mp4');
    expect(video.muted).toBe(true);
    expect(video.loop).toBe(true);
    expect(video.autoplay).toBe(true);
    fireEvent.error(video);
    await flush(1);
    expect(overlay()!.querySelector('video')).toBeNull();
    vi.unstubAllEnvs();
  });

  it('replaces a logo image that fails to load with the vector logo, for the rest of the page', async () => {
    await landingReady('/signup');
    const image = screen.getByRole('img', { name: 'ZELVORANT HELM' });
    expect(image.tagName).toBe('IMG');
    expect(image.getAttribute('src')).toMatch(/logo-zelvorant\.png$/);
    fireEvent.error(image);
    await flush(1);
    const vector = screen.getByRole('img', { name: 'ZELVORANT HELM' });
    expect(vector.tagName.toLowerCase()).toBe('svg');
    expect(vector).toHaveTextContent('HELMZELVORANT');
    // A logo mounted later (the dashboard header) starts with the vector logo straight away.
    const { unmount } = renderApp('/signin');
    await flush();
    expect(document.querySelectorAll('img[src$="logo-zelvorant.png"]')).toHaveLength(0);
    unmount();
  });
});

describe('repair steps', () => {
  it.each([
    ['all went as planned', ['Stopping…', 'Registering…', 'Starting…'], [['Stopping…', ''], ['Registering…', ''], ['Starting…', '']]],
    [
      'a step with its outcome',
      ['Registering…', 'Not registered: the service manager refused it.', 'Starting…', 'Service manager unavailable — running for this session only.', 'Restarting…'],
      [
        ['Registering…', 'Not registered: the service manager refused it.'],
        ['Starting…', 'Service manager unavailable — running for this session only.'],
        ['Restarting…', ''],
      ],
    ],
  ])('%s', (_name, steps, shown) => {
    expect(repairSteps(steps).map((s) => [s.text, s.outcome])).toEqual(shown);
  });
});
