import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { ThermalReportDTO } from '../bridge';
import { flush, installFakeBridge, signedIn, steadyTimeAndLocale } from '../test/fake_bridge';
import { renderApp } from '../test/render_app';
import { kThermalRefreshMs, sparkPoints, TemperatureRows } from './temperature_panel';

beforeEach(() => steadyTimeAndLocale());

const t0 = 1_800_000_000;

function report(partial: Partial<NonNullable<ThermalReportDTO['now']>> | null, history: ThermalReportDTO['history'] = []) {
  const now =
    partial === null
      ? null
      : { cpu_c: null, gpu_c: null, gpu_power_w: null, warning_level: null, sensors: [], ...partial };
  return { now, error: partial === null ? 'no temperature sensors (none found)' : '', history };
}

async function show(handler: () => unknown) {
  const fake = installFakeBridge({ GetThermalReadings: handler });
  render(<TemperatureRows />);
  await flush();
  return fake;
}

describe('temperature rows', () => {
  it.each([
    ['a GPU machine', report({ cpu_c: 61.4, gpu_c: 86.6, gpu_power_w: 312.45 }), '61 °C', '87 °C', '312 W', ''],
    ['a CPU without a GPU sensor', report({ cpu_c: 48 }), '48 °C', '—', null, ''],
    [
      'a machine with no sensors',
      report(null),
      '—',
      '—',
      null,
      'Temperatures are not available: no temperature sensors (none found)',
    ],
  ])('shows %s', async (_name, r, cpu, gpu, power, unavailable) => {
    await show(() => r);
    expect(screen.getByTestId('temp-cpu')).toHaveTextContent(cpu);
    expect(screen.getByTestId('temp-gpu')).toHaveTextContent(gpu);
    if (power === null) {
      expect(screen.queryByTestId('temp-gpu-power')).toBeNull();
    } else {
      expect(screen.getByTestId('temp-gpu-power')).toHaveTextContent(power);
    }
    if (unavailable) {
      expect(screen.getByTestId('temp-unavailable')).toHaveTextContent(unavailable);
    } else {
      expect(screen.queryByTestId('temp-unavailable')).toBeNull();
    }
  });

  it("names macOS's thermal warning", async () => {
    await show(() => report({ warning_level: 2 }));
    expect(screen.getByTestId('temp-warning')).toHaveTextContent('level 2');
  });

  it('draws the last half hour and reads again after the refresh interval', async () => {
    const history = [
      { at: t0 - 40 * 60, cpu_c: 99, gpu_c: 99, gpu_power_w: null }, // older than the window
      { at: t0 - 30 * 60, cpu_c: 50, gpu_c: 70, gpu_power_w: 200 },
      { at: t0 - 15 * 60, cpu_c: null, gpu_c: 80, gpu_power_w: 250 },
      { at: t0, cpu_c: 60, gpu_c: 75, gpu_power_w: 210 },
    ];
    let calls = 0;
    const fake = await show(() => {
      calls++;
      return report({ cpu_c: 60, gpu_c: calls === 1 ? 75 : 90 }, history);
    });
    const chart = screen.getByRole('img', { name: 'CPU and GPU temperature, last 30 minutes' });
    const [cpu, gpu] = Array.from(chart.querySelectorAll('polyline')).map((p) => p.getAttribute('points') ?? '');
    expect(cpu.split(' ')).toHaveLength(2); // the null and the old sample are left out
    expect(gpu.split(' ')).toHaveLength(3);
    expect(gpu.split(' ')[0].startsWith('0.0,')).toBe(true);
    expect(gpu.split(' ')[2].startsWith('120.0,')).toBe(true);

    expect(screen.getByTestId('temp-gpu')).toHaveTextContent('75 °C');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(kThermalRefreshMs);
    });
    expect(screen.getByTestId('temp-gpu')).toHaveTextContent('90 °C');
    expect(fake.callsOf('GetThermalReadings')).toHaveLength(2);
  });

  it('keeps the chart off until there are two readings', async () => {
    await show(() => report({ cpu_c: 50 }, [{ at: t0, cpu_c: 50, gpu_c: null, gpu_power_w: null }]));
    expect(screen.queryByTestId('temperature-chart')).toBeNull();
  });

  it('scales a series between its bounds', () => {
    const pts = sparkPoints(
      [
        { at: t0 - 1800, cpu_c: 40, gpu_c: null, gpu_power_w: null },
        { at: t0, cpu_c: 80, gpu_c: null, gpu_power_w: null },
      ],
      (s) => s.cpu_c,
      t0,
      40,
      80,
    );
    expect(pts).toBe('0.0,28.0 120.0,0.0');
  });
});

describe('heat limit setting', () => {
  function panel() {
    return within(screen.getByTestId('mining-settings'));
  }

  it('shows the stored limit, saves a new one and turns it off when emptied', async () => {
    const fake = installFakeBridge({
      Session: () => signedIn,
      GetMiningSettings: () => ({
        only_when_idle: false,
        idle_minutes: 5,
        pause_on_battery: true,
        schedule: '',
        max_temperature_c: 80,
      }),
    });
    renderApp('/dashboard/mining');
    await flush();
    const field = panel().getByRole('spinbutton', { name: 'Heat limit (°C)' });
    expect(field).toHaveValue(80);
    fireEvent.change(field, { target: { value: '85' } });
    fireEvent.click(panel().getByRole('button', { name: 'Save settings' }));
    await flush();
    fireEvent.change(field, { target: { value: '' } });
    fireEvent.click(panel().getByRole('button', { name: 'Save settings' }));
    await flush();
    const limits = fake.callsOf('SetMiningSettings').map((args) => (args[0] as { max_temperature_c: unknown }).max_temperature_c);
    expect(limits).toEqual([85, null]);
  });

  it.each([['49'], ['101'], ['80.5']])('refuses %s and saves nothing', async (value) => {
    const fake = installFakeBridge({ Session: () => signedIn });
    renderApp('/dashboard/mining');
    await flush();
    fireEvent.change(panel().getByRole('spinbutton', { name: 'Heat limit (°C)' }), { target: { value } });
    expect(panel().getByRole('alert')).toHaveTextContent(
      'The heat limit must be a whole number from 50 to 100, or empty.',
    );
    expect(panel().getByRole('button', { name: 'Save settings' })).toBeDisabled();
    expect(fake.callsOf('SetMiningSettings')).toEqual([]);
  });
});
