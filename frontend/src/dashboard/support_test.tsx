import { fireEvent, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { LogsDTO } from '../bridge';
import { flush, installFakeBridge, signedIn, steadyTimeAndLocale } from '../test/fake_bridge';
import { renderApp } from '../test/render_app';

beforeEach(() => steadyTimeAndLocale());

const logs: LogsDTO = {
  client: { path: '/home/ada/.config/zelvorant-helm/logs/client.log', lines: ['client one', 'client two'] },
  engine: { path: '/home/ada/.config/ZELVORANT/engine/logs/ollama-serve.stderr.log', lines: ['engine one'] },
};

async function open(handlers: Record<string, (...a: unknown[]) => unknown> = {}) {
  const fake = installFakeBridge({
    Session: () => signedIn,
    GetAbout: () => ({ version: '1.0.0', logsFolder: '/home/ada/.config/zelvorant-helm/logs', autostart: false }),
    GetLogs: () => logs,
    ...handlers,
  });
  renderApp('/dashboard/support');
  await flush();
  return fake;
}

describe('help & logs section', () => {
  it('shows the version and both logs, copies the one shown and opens the folder', async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.assign(navigator, { clipboard: { writeText } });
    const fake = await open();
    const section = screen.getByRole('region', { name: 'Help & logs' });
    expect(within(section).getByTestId('app-version')).toHaveTextContent('ZELVORANT HELM version 1.0.0');
    expect(within(section).getByTestId('log-lines')).toHaveTextContent('client one client two');
    fireEvent.click(within(section).getByRole('button', { name: 'Engine log' }));
    expect(within(section).getByTestId('log-lines')).toHaveTextContent('engine one');
    expect(within(section).getByText(logs.engine.path)).toBeInTheDocument();
    fireEvent.click(within(section).getByRole('button', { name: 'Copy' }));
    await flush();
    expect(writeText).toHaveBeenCalledWith('engine one');
    expect(within(section).getByRole('button', { name: 'Copied' })).toBeInTheDocument();
    fireEvent.click(within(section).getByRole('button', { name: 'Open folder' }));
    await flush();
    expect(fake.callsOf('OpenLogsFolder')).toHaveLength(1);
  });

  it('turns the start at login on only when asked, and says where diagnostics went or why not', async () => {
    let fail = false;
    const fake = await open({
      SetAutostart: (on: unknown) => ({ version: '1.0.0', logsFolder: '', autostart: on === 'true' }),
      SaveDiagnostics: () => {
        if (fail) throw new Error('Disk full');
        return { path: '/home/ada/.config/zelvorant-helm/diagnostics/zelvorant-diagnostics-x.tar.gz' };
      },
    });
    const box = screen.getByRole('checkbox', { name: 'Start ZELVORANT HELM when I log in' });
    expect(box).not.toBeChecked();
    expect(fake.callsOf('SetAutostart')).toHaveLength(0);
    fireEvent.click(box);
    await flush();
    expect(fake.callsOf('SetAutostart')).toEqual([['true']]);
    expect(box).toBeChecked();

    fireEvent.click(screen.getByRole('button', { name: 'Save diagnostics' }));
    await flush();
    expect(screen.getByRole('status')).toHaveTextContent(
      'Saved to /home/ada/.config/zelvorant-helm/diagnostics/zelvorant-diagnostics-x.tar.gz',
    );
    fail = true;
    fireEvent.click(screen.getByRole('button', { name: 'Save diagnostics' }));
    await flush();
    expect(screen.getByRole('alert')).toHaveTextContent('Disk full');
  });
});
