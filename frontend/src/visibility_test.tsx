import { act } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { MiningStatus } from './bridge';
import { kStatusPollMs } from './dashboard/dashboard_screen';
import { advance, flush, idleStatus, installFakeBridge, signedIn, steadyTimeAndLocale } from './test/fake_bridge';
import { renderApp } from './test/render_app';

beforeEach(() => steadyTimeAndLocale());

const mining: MiningStatus = { ...idleStatus, connected: true, listening: true, phase: 'listening', progress: 100 };

describe('a hidden window', () => {
  it('stops the dashboard polling the status and polls again once shown', async () => {
    const fake = installFakeBridge({ Session: () => signedIn, GetMiningStatus: () => mining });
    renderApp('/dashboard');
    await flush();
    const polls = () => fake.callsOf('GetMiningStatus').length;
    await advance(2 * kStatusPollMs);
    const shown = polls();
    expect(shown).toBeGreaterThan(0);

    const state = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    await act(async () => document.dispatchEvent(new Event('visibilitychange')));
    const atHide = polls();
    await advance(10 * kStatusPollMs);
    expect(polls()).toBe(atHide);

    state.mockReturnValue('visible');
    await act(async () => document.dispatchEvent(new Event('visibilitychange')));
    await advance(kStatusPollMs);
    expect(polls()).toBe(atHide + 1);
    state.mockRestore();
  });
});
