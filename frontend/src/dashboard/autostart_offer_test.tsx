import { fireEvent, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import type { AboutDTO, MiningStatus } from '../bridge';
import { flush, type Handler, idleStatus, installFakeBridge, signedIn, steadyTimeAndLocale } from '../test/fake_bridge';
import { renderApp } from '../test/render_app';
import { kAutostartOfferedKey } from './autostart_offer';

beforeEach(() => steadyTimeAndLocale());

const mining: MiningStatus = {
  ...idleStatus,
  connected: true,
  listening: true,
  phase: 'listening',
  progress: 100,
  activityMessage: 'Connected · Listening for assignments',
};
const credited: MiningStatus = { ...mining, tasksCompleted: 1 };
const about = (autostart: boolean): AboutDTO => ({ version: '1.0.0', logsFolder: '/logs', autostart });

async function openDashboard(handlers: Record<string, Handler>) {
  const fake = installFakeBridge({ Session: () => signedIn, GetAbout: () => about(false), ...handlers });
  renderApp('/dashboard');
  await flush();
  return fake;
}

const offer = () => screen.queryByTestId('autostart-offer');

describe('start at login offer', () => {
  it('comes after the first credited task, not before', async () => {
    const fake = await openDashboard({ GetMiningStatus: () => mining });
    expect(offer()).toBeNull();
    fake.emit('mining:update', credited);
    await flush();
    expect(offer()).toHaveTextContent('Start ZELVORANT HELM when you log in?');
  });

  // Each answer is final: the offer does not come back at the next start.
  it.each([
    ['turned on', 'Start at login', [['true']]],
    ['declined', 'Not now', []],
  ])('is made once: %s', async (_name, button, setCalls) => {
    const fake = await openDashboard({ GetMiningStatus: () => credited, SetAutostart: (on: unknown) => about(on === 'true') });
    fireEvent.click(within(offer()!).getByRole('button', { name: button }));
    await flush();
    expect(offer()).toBeNull();
    expect(fake.callsOf('SetAutostart')).toEqual(setCalls);
    expect(window.localStorage.getItem(kAutostartOfferedKey)).toBe('true');
    await openDashboard({ GetMiningStatus: () => credited });
    expect(offer()).toBeNull();
  });

  it('is not made when start at login is already on', async () => {
    await openDashboard({ GetMiningStatus: () => credited, GetAbout: () => about(true) });
    expect(offer()).toBeNull();
    expect(window.localStorage.getItem(kAutostartOfferedKey)).toBe('true');
  });

  it('stays, saying so, when turning it on fails', async () => {
    await openDashboard({
      GetMiningStatus: () => credited,
      SetAutostart: () => Promise.reject(new Error('write autostart entry: permission denied')),
    });
    fireEvent.click(within(offer()!).getByRole('button', { name: 'Start at login' }));
    await flush();
    expect(offer()).toHaveTextContent('Could not turn on the start at login. Try again from Help & logs.');
    expect(window.localStorage.getItem(kAutostartOfferedKey)).toBeNull();
  });
});
