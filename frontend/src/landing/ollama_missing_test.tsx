import { fireEvent, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, installFakeBridge } from '../test/fake_bridge';
import { renderApp } from '../test/render_app';

const kMissing =
  'Ollama is not installed on this computer — get it from https://ollama.com/download, then check again';

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(Math, 'random').mockReturnValue(0);
});

describe('launch screen without Ollama', () => {
  it('says where to get it, offers no repair, and checks again on request', async () => {
    let answer: () => Promise<void> = () => Promise.reject(new Error(kMissing));
    const fake = installFakeBridge({
      PrepareLocalInferenceForLaunch: () => {
        fake.emit('ollama:prepare', { phase: 'error', percent: -1, message: kMissing, showRepair: false });
        return answer();
      },
    });
    renderApp('/');
    await flush();
    const region = screen.getByRole('region', { name: 'Launch preparation' });
    expect(within(region).getByRole('status')).toHaveTextContent(kMissing);
    const link = within(region).getByRole('link', { name: 'Get Ollama' });
    expect(link).toHaveAttribute('href', 'https://ollama.com/download');
    expect(within(region).queryByRole('button', { name: 'Automatically Repair & Restart AI Engine' })).toBeNull();

    answer = () => new Promise(() => {});
    fireEvent.click(within(region).getByRole('button', { name: 'Check again' }));
    await flush();
    expect(fake.callsOf('PrepareLocalInferenceForLaunch')).toHaveLength(2);
    expect(fake.callsOf('RepairLocalAIEngine')).toHaveLength(0);
  });
});
