// A stand-in for the shell's bridge objects that records every call and lets a test decide each
// answer. It installs the same window.go / window.runtime shape the shell injects, so the real
// bridge module is exercised too.
import { act } from '@testing-library/react';
import { vi } from 'vitest';
import type { MiningHistoryDTO, MiningSettingsDTO, MiningStatus, SessionDTO } from '../bridge';

export type Handler = (...args: unknown[]) => unknown;

// Time under the test's control, no jitter (Math.random is 0) and an English browser outside the
// EU, so retries, dates and the consent dialog behave the same on every machine.
export function steadyTimeAndLocale(language = 'en-US') {
  vi.useFakeTimers();
  vi.spyOn(Math, 'random').mockReturnValue(0);
  vi.spyOn(navigator, 'language', 'get').mockReturnValue(language);
}

export interface FakeBridge {
  calls: Array<{ method: string; args: unknown[] }>;
  handlers: Record<string, Handler>;
  on: (method: string, handler: Handler) => void;
  callsOf: (method: string) => unknown[][];
  methods: () => string[];
  emit: (name: string, ...args: unknown[]) => void;
  listenerCount: (name: string) => number;
}

export const signedOut: SessionDTO = {
  loggedIn: false,
  email: '',
  mlmUserId: '',
  mlmRegistrationReady: false,
};

export const signedIn: SessionDTO = {
  loggedIn: true,
  email: 'ada@example.com',
  mlmUserId: 'u-1',
  mlmRegistrationReady: true,
};

export const idleStatus: MiningStatus = {
  connected: false,
  listening: false,
  totalTokens: 0,
  tasksCompleted: 0,
  phase: 'idle',
  progress: 0,
  activityMessage: '',
  currentTaskId: '',
  nextTryAt: 0,
  pendingResults: 0,
};

export const defaultSettings: MiningSettingsDTO = {
  only_when_idle: false,
  idle_minutes: 5,
  pause_on_battery: true,
  schedule: '',
  max_temperature_c: null,
};

// A history with nothing in it: 24 hours and `days` days ending at 2026-03-10 12:00 UTC.
export function emptyHistory(days = 30): MiningHistoryDTO {
  const now = Date.UTC(2026, 2, 10, 12, 0, 0) / 1000;
  const zero = { tasks: 0, promptTokens: 0, completionTokens: 0, tokens: 0, computeMs: 0, failures: 0 };
  const day = (i: number) => {
    const start = now - 12 * 3600 - (days - 1 - i) * 86400;
    return { ...zero, start, date: new Date(start * 1000).toISOString().slice(0, 10) };
  };
  return {
    days,
    generatedAt: now,
    hourly: Array.from({ length: 24 }, (_, i) => ({ ...zero, start: now - (23 - i) * 3600 })),
    daily: Array.from({ length: days }, (_, i) => day(i)),
    last24h: { ...zero, tokensPerSecond: 0 },
    total: { ...zero, tokensPerSecond: 0 },
  };
}

export function installFakeBridge(handlers: Record<string, Handler> = {}): FakeBridge {
  const listeners = new Map<string, Set<(...args: unknown[]) => void>>();
  const fake: FakeBridge = {
    calls: [],
    handlers: {
      Session: () => signedOut,
      GetMiningStatus: () => idleStatus,
      GetHardwareProfile: () => ({ os: 'linux', gpu_model: 'RTX 4090', vram_gb: 24, hardware_score: 870 }),
      RefreshHardwareProfile: () => ({ os: 'linux', gpu_model: 'RTX 4090', vram_gb: 24, hardware_score: 870 }),
      PrepareLocalInferenceForLaunch: () => undefined,
      GetMiningSettings: () => defaultSettings,
      SetMiningSettings: (s: unknown) => s,
      GetMiningHistory: () => emptyHistory(),
      GetThermalReadings: () => ({ now: null, error: 'no temperature sensors (none found)', history: [] }),
      ...handlers,
    },
    on(method, handler) {
      fake.handlers[method] = handler;
    },
    callsOf(method) {
      return fake.calls.filter((c) => c.method === method).map((c) => c.args);
    },
    methods() {
      return fake.calls.map((c) => c.method);
    },
    emit(name, ...args) {
      for (const fn of [...(listeners.get(name) ?? [])]) fn(...args);
    },
    listenerCount(name) {
      return listeners.get(name)?.size ?? 0;
    },
  };
  const app = new Proxy(
    {},
    {
      get(_target, method: string | symbol) {
        if (typeof method !== 'string' || method === 'then') return undefined;
        return (...args: unknown[]) => {
          fake.calls.push({ method, args });
          const handler = fake.handlers[method];
          try {
            return Promise.resolve(handler ? handler(...args) : undefined);
          } catch (err) {
            return Promise.reject(err);
          }
        };
      },
    },
  );
  window.go = { main: { App: app as Record<string, (...args: unknown[]) => Promise<unknown>> } };
  window.runtime = {
    EventsOn(name, fn) {
      const set = listeners.get(name) ?? new Set();
      set.add(fn);
      listeners.set(name, set);
      return () => set.delete(fn);
    },
  };
  return fake;
}

// A promise the test settles by hand, for calls that must stay pending for a while.
export function deferred<T = void>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Lets pending promise chains and the renders they cause run, without moving the clock. React
// applies updates made inside an async act only when that act ends, so this takes several
// rounds: each may mount a component whose effect starts the next call.
export async function flush(rounds = 6): Promise<void> {
  for (let i = 0; i < rounds; i++) {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
  }
}

// Advances fake time by `ms`, settling before and after.
export async function advance(ms: number): Promise<void> {
  await flush();
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
  await flush();
}
