import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useAuth } from './auth';
import { advance, deferred, flush, installFakeBridge, signedIn, signedOut } from './test/fake_bridge';
import { currentRoute, renderApp } from './test/render_app';

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(Math, 'random').mockReturnValue(0);
});

describe('routes and guards', () => {
  it('shows only a busy placeholder until the session answer arrives', async () => {
    const session = deferred<unknown>();
    installFakeBridge({ Session: () => session.promise });
    renderApp('/dashboard');
    await flush();
    expect(screen.getByTestId('guard-placeholder')).toHaveAttribute('aria-busy', 'true');
    expect(screen.queryByRole('heading', { name: 'Create your account' })).toBeNull();
    expect(screen.queryByRole('navigation', { name: 'Dashboard sections' })).toBeNull();
    session.resolve({ loggedIn: false });
    await flush();
    expect(screen.queryByTestId('guard-placeholder')).toBeNull();
    expect(currentRoute()).toBe('/signup');
  });

  it.each([
    ['/', '/signup', 'Create your account'],
    ['/signup', '/signup', 'Create your account'],
    ['/signin', '/signin', 'Sign in'],
    ['/somewhere/else', '/signup', 'Create your account'],
    ['/dashboard', '/signup', 'Create your account'],
    ['/dashboard/network', '/signup', 'Create your account'],
  ])('signed out at %s lands on %s', async (start, end, heading) => {
    installFakeBridge();
    renderApp(start);
    await flush();
    expect(currentRoute()).toBe(end);
    expect(screen.getByRole('heading', { name: heading })).toBeInTheDocument();
  });

  it.each([
    ['/', '/dashboard'],
    ['/signin', '/dashboard'],
    ['/dashboard/network', '/dashboard/network'],
    ['/dashboard/profile', '/dashboard/profile'],
  ])('signed in at %s shows %s without launch preparation', async (start, end) => {
    const fake = installFakeBridge({ Session: () => signedIn });
    renderApp(start);
    await flush();
    expect(currentRoute()).toBe(end);
    expect(screen.getByRole('navigation', { name: 'Dashboard sections' })).toBeInTheDocument();
    expect(screen.queryByRole('region', { name: 'Launch preparation' })).toBeNull();
    expect(fake.callsOf('PrepareLocalInferenceForLaunch')).toHaveLength(0);
  });

  it('follows a sign-in and a sign-out made in another front end at once', async () => {
    const fake = installFakeBridge();
    renderApp('/signup');
    await flush();
    expect(currentRoute()).toBe('/signup');
    // A sign-in whose registration is still open stays with the sign-up steps.
    act(() => fake.emit('session:update', { ...signedIn, mlmRegistrationReady: false }));
    await flush();
    expect(currentRoute()).toBe('/signup');
    act(() => fake.emit('session:update', signedIn));
    await flush();
    expect(currentRoute()).toBe('/dashboard');
    expect(screen.getByRole('navigation', { name: 'Dashboard sections' })).toBeInTheDocument();
    act(() => fake.emit('session:update', signedOut));
    await flush();
    expect(currentRoute()).not.toMatch(/^\/dashboard/);
    expect(screen.queryByRole('navigation', { name: 'Dashboard sections' })).toBeNull();
  });

  it('a sign-in the session event already showed does not sign the page in again after the session ended', async () => {
    let session = signedOut;
    const fake = installFakeBridge({
      Session: () => session,
      Login: () => {
        session = signedIn;
        fake.emit('session:update', signedIn);
      },
    });
    renderApp('/signin');
    await flush();
    await advance(1000);
    fireEvent.change(screen.getByLabelText('Email'), { target: { value: 'ada@example.com' } });
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByRole('button', { name: 'Sign In to Helm' }));
    await advance(360);
    expect(fake.callsOf('Login')).toHaveLength(1);
    expect(currentRoute()).toBe('/dashboard');
    // The Master Node ends the session before the form's own pause is over.
    session = signedOut;
    act(() => fake.emit('session:ended', { email: 'ada@example.com' }));
    await flush();
    expect(currentRoute()).toBe('/signin');
    await advance(1000);
    expect(currentRoute()).toBe('/signin');
    expect(screen.getByLabelText('Email')).toHaveValue('ada@example.com');
  });

  it('treats an unanswered session as signed out', async () => {
    installFakeBridge({ Session: () => Promise.reject('bridge down') });
    renderApp('/dashboard');
    await flush();
    expect(currentRoute()).toBe('/signup');
  });

  it('refuses useAuth outside the provider', () => {
    function Reader() {
      useAuth();
      return null;
    }
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(() => render(<Reader />)).toThrow('useAuth must be used within AuthProvider');
  });
});

describe('links under the card', () => {
  it('offers sign-in on the sign-up form and account creation on the sign-in form', async () => {
    installFakeBridge();
    renderApp('/signup');
    await advance(1000);
    expect(screen.getByText('Already have an account?')).toBeInTheDocument();
    screen.getByRole('link', { name: 'Sign in' }).click();
    await flush();
    expect(currentRoute()).toBe('/signin');
    expect(screen.getByText('New to ZELVORANT HELM?')).toBeInTheDocument();
    screen.getByRole('link', { name: 'Create account' }).click();
    await flush();
    expect(currentRoute()).toBe('/signup');
  });
});

describe('page shell', () => {
  it.each([
    [
      'a TLS task channel',
      true,
      ['Military-Grade Encryption & Privacy', '100% Carbon Neutral Compute via VERDANEX'],
    ],
    ['a plaintext task channel', false, ['100% Carbon Neutral Compute via VERDANEX']],
  ])('cycles the network highlights every 2.8 s, for %s', async (_name, encrypted, rest) => {
    installFakeBridge({ TaskChannel: () => ({ target: 'x', encrypted }) });
    renderApp('/signup');
    await flush();
    const region = screen.getByRole('region', { name: 'Network highlights' });
    const line = () => region.querySelector('.carousel__line--in')?.textContent;
    expect(line()).toBe('Global Network Nodes in 120+ Countries');
    await advance(2799);
    expect(line()).toBe('Global Network Nodes in 120+ Countries');
    for (const text of rest) {
      await advance(text === rest[0] ? 1 : 2800);
      expect(line()).toBe(text);
    }
    await advance(2800);
    expect(line()).toBe('Global Network Nodes in 120+ Countries');
    if (!encrypted) expect(document.body).not.toHaveTextContent(/Encryption/);
  });

  it('holds the highlights while the window is hidden or unfocused', async () => {
    installFakeBridge({ TaskChannel: () => ({ target: 'x', encrypted: false }) });
    renderApp('/signup');
    await flush();
    const line = () => document.querySelector('.carousel__line--in')?.textContent;
    const first = 'Global Network Nodes in 120+ Countries';
    const hidden = vi.spyOn(document, 'visibilityState', 'get');
    for (const leave of [
      () => {
        vi.mocked(document.hasFocus).mockReturnValue(false);
        window.dispatchEvent(new Event('blur'));
      },
      () => {
        hidden.mockReturnValue('hidden');
        document.dispatchEvent(new Event('visibilitychange'));
      },
    ]) {
      await act(async () => leave());
      expect(document.documentElement.dataset.idle).toBe('');
      await advance(3 * 2800);
      expect(line()).toBe(first);
      await act(async () => {
        vi.mocked(document.hasFocus).mockReturnValue(true);
        hidden.mockReturnValue('visible');
        window.dispatchEvent(new Event('focus'));
      });
      expect(document.documentElement.dataset.idle).toBeUndefined();
      await advance(2800);
      expect(line()).toBe('100% Carbon Neutral Compute via VERDANEX');
      await advance(2800);
      expect(line()).toBe(first);
    }
    hidden.mockRestore();
  });

  it('shows the slogan with its accented words', async () => {
    installFakeBridge();
    renderApp('/signup');
    await advance(1000);
    expect(screen.queryByRole('region', { name: 'Launch preparation' })).toBeNull();
    const slogan = screen.getByRole('heading', { level: 1 });
    expect(slogan).toHaveTextContent(
      'The global supercomputer – powered by people, sustained by nature.',
    );
  });
});

describe('quit control', () => {
  it.each([
    ['the native window (no Quit in the bridge)', false],
    ['browser mode', true],
  ])('in %s', async (_name, browserMode) => {
    installFakeBridge();
    const quit = vi.fn();
    if (browserMode) (window.runtime as { Quit?: () => void }).Quit = quit;
    renderApp('/signup');
    await flush();
    const button = screen.queryByRole('button', { name: 'Quit ZELVORANT HELM' });
    if (!browserMode) {
      expect(button).toBeNull();
      return;
    }
    button!.click();
    await flush();
    expect(quit).toHaveBeenCalledTimes(1);
    expect(screen.getByText('ZELVORANT HELM has stopped. You can close this tab.')).toBeInTheDocument();
    delete (window.runtime as { Quit?: () => void }).Quit;
  });
});
