import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App, call, eventsOn } from './bridge';
import { installFakeBridge } from './test/fake_bridge';

describe('bridge calls', () => {
  it('calls main.App methods with their arguments in order and resolves with the result', async () => {
    const fake = installFakeBridge({ Session: () => ({ loggedIn: true, email: 'a@b.c' }) });
    await App.Login('a@b.c', 'secret');
    await App.UpdateProfile('Ada', 'Lovelace', '+1', 'eu');
    const session = await App.Session();
    expect(fake.calls).toEqual([
      { method: 'Login', args: ['a@b.c', 'secret'] },
      { method: 'UpdateProfile', args: ['Ada', 'Lovelace', '+1', 'eu'] },
      { method: 'Session', args: [] },
    ]);
    expect(session.email).toBe('a@b.c');
  });

  it('rejects with what the shell rejected with', async () => {
    installFakeBridge({ StartMining: () => Promise.reject('already mining') });
    await expect(App.StartMining()).rejects.toBe('already mining');
  });

  describe('when the bridge script arrives late', () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    it('waits for window.go before the first call', async () => {
      const pending = call<string>('Session');
      await vi.advanceTimersByTimeAsync(300);
      const fake = installFakeBridge({ Session: () => 'late answer' });
      await vi.advanceTimersByTimeAsync(100);
      await expect(pending).resolves.toBe('late answer');
      expect(fake.methods()).toEqual(['Session']);
    });

    it('gives up after about two seconds', async () => {
      const pending = call('Session');
      const outcome = expect(pending).rejects.toThrow('desktop bridge not available');
      await vi.advanceTimersByTimeAsync(2100);
      await outcome;
    });

    it('subscribes once the runtime appears, and not at all after unsubscribing', async () => {
      const seen: unknown[] = [];
      const off = eventsOn('mining:update', (payload) => seen.push(payload));
      const offEarly = eventsOn('ollama:prepare', () => seen.push('never'));
      offEarly();
      await vi.advanceTimersByTimeAsync(200);
      const fake = installFakeBridge();
      await vi.advanceTimersByTimeAsync(100);
      expect(fake.listenerCount('mining:update')).toBe(1);
      expect(fake.listenerCount('ollama:prepare')).toBe(0);
      fake.emit('mining:update', { phase: 'listening' });
      off();
      fake.emit('mining:update', { phase: 'idle' });
      expect(seen).toEqual([{ phase: 'listening' }]);
    });
  });

  it('passes every delivery to the listener until unsubscribed', () => {
    const fake = installFakeBridge();
    const seen: unknown[][] = [];
    const off = eventsOn('ollama:prepare', (...args) => seen.push(args));
    fake.emit('ollama:prepare', { phase: 'checking' });
    fake.emit('ollama:prepare', { phase: 'ready' }, 'extra');
    off();
    fake.emit('ollama:prepare', { phase: 'error' });
    expect(seen).toEqual([[{ phase: 'checking' }], [{ phase: 'ready' }, 'extra']]);
    expect(fake.listenerCount('ollama:prepare')).toBe(0);
  });
});
