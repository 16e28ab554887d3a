import { useEffect, useRef, useState, type FormEvent } from 'react';
import { App, type MiningSettingsDTO } from '../bridge';
import { failureText } from '../failure';
import { Spinner } from '../ui/spinner';
import { scheduleError } from './schedule';
import { HeatLimitField, heatLimitError, heatLimitText, heatLimitValue } from './heat_limit_field';

export const kMinIdleMinutes = 1;
export const kMaxIdleMinutes = 120;

const kTitle = 'Mining settings';
const kNote = 'When this computer takes tasks. Changes apply at once; a running task always finishes.';
const kOnlyIdle = 'Only when idle';
const kOnlyIdleNote = 'Take tasks only when keyboard and mouse have not been used for';
const kMinutes = 'Idle minutes';
const kOnBattery = 'Pause on battery';
const kOnBatteryNote = 'Take no tasks while the computer runs on battery.';
const kSchedule = 'Schedule';
const kScheduleHint = 'Weekly windows in local time; empty: any time.';
const kSchedulePlaceholder = 'mon-fri 22:00-07:00, sat-sun 00:00-24:00';
const kSave = 'Save settings';
const kSaving = 'Saving…';
const kSaved = 'Settings saved.';
const kUnavailable = 'Mining settings are not available: ';
const kSaveFailed = 'Could not save the settings.';
const kBadMinutes = `Idle minutes must be a whole number from ${kMinIdleMinutes} to ${kMaxIdleMinutes}.`;

// What the form holds: minutes as typed, so a bad entry can be named instead of replaced.
interface Draft {
  only_when_idle: boolean;
  idle_minutes: string;
  pause_on_battery: boolean;
  schedule: string;
  max_temperature_c: string;
}

function toDraft(s: MiningSettingsDTO): Draft {
  return { ...s, idle_minutes: String(s.idle_minutes), max_temperature_c: heatLimitText(s.max_temperature_c ?? null) };
}

export function minutesError(text: string): string {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return kBadMinutes;
  const n = Number(t);
  return n < kMinIdleMinutes || n > kMaxIdleMinutes ? kBadMinutes : '';
}

// A labelled on/off switch with its explanation beneath the label.
function SwitchRow(props: { label: string; note: string; checked: boolean; onChange: (on: boolean) => void }) {
  return (
    <label className="switch-row">
      <input type="checkbox" role="switch" checked={props.checked} onChange={(e) => props.onChange(e.target.checked)} />
      <span className="switch-row__text">
        <span className="switch-row__label">{props.label}</span>
        <span className="text-muted">{props.note}</span>
      </span>
    </label>
  );
}

export function MiningSettingsPanel() {
  const [draft, setDraft] = useState<Draft | null>(null);
  const [loadError, setLoadError] = useState('');
  const [saveError, setSaveError] = useState('');
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    App.GetMiningSettings()
      .then((s) => {
        if (mounted.current) setDraft(toDraft(s));
      })
      .catch((err: unknown) => {
        if (mounted.current) setLoadError(kUnavailable + failureText(err, ''));
      });
    return () => {
      mounted.current = false;
    };
  }, []);

  const change = (patch: Partial<Draft>) => {
    setDraft((d) => (d ? { ...d, ...patch } : d));
    setSaved(false);
    setSaveError('');
  };

  const minutesProblem = draft ? minutesError(draft.idle_minutes) : '';
  const scheduleProblem = draft ? scheduleError(draft.schedule) : '';
  const heatProblem = draft ? heatLimitError(draft.max_temperature_c) : '';

  const save = async (e: FormEvent) => {
    e.preventDefault();
    if (!draft || minutesProblem || scheduleProblem || heatProblem) return;
    setSaving(true);
    setSaveError('');
    try {
      const stored = await App.SetMiningSettings({
        only_when_idle: draft.only_when_idle,
        idle_minutes: Number(draft.idle_minutes.trim()),
        pause_on_battery: draft.pause_on_battery,
        schedule: draft.schedule.trim(),
        max_temperature_c: heatLimitValue(draft.max_temperature_c),
      });
      if (!mounted.current) return;
      setDraft(toDraft(stored));
      setSaved(true);
    } catch (err) {
      if (mounted.current) setSaveError(failureText(err, kSaveFailed));
    } finally {
      if (mounted.current) setSaving(false);
    }
  };

  return (
    <section className="card mining-settings" aria-labelledby="mining-settings-title" data-testid="mining-settings">
      <div className="card__head">
        <h3 className="card__title" id="mining-settings-title">
          {kTitle}
        </h3>
      </div>
      <p className="text-muted">{kNote}</p>
      {loadError && (
        <p className="error-box" role="alert">
          {loadError}
        </p>
      )}
      {!draft && !loadError && <Spinner />}
      {draft && (
        <form className="mining-settings__form" onSubmit={(e) => void save(e)} noValidate>
          <SwitchRow
            label={kOnlyIdle}
            note={kOnlyIdleNote}
            checked={draft.only_when_idle}
            onChange={(on) => change({ only_when_idle: on })}
          />
          <label className="field field--narrow">
            <span className="field__label">{kMinutes}</span>
            <input
              type="number"
              inputMode="numeric"
              min={kMinIdleMinutes}
              max={kMaxIdleMinutes}
              step={1}
              value={draft.idle_minutes}
              // Counted only while "Only when idle" is on.
              disabled={!draft.only_when_idle}
              aria-invalid={minutesProblem !== ''}
              aria-describedby={minutesProblem ? 'idle-minutes-error' : undefined}
              onChange={(e) => change({ idle_minutes: e.target.value })}
            />
          </label>
          {minutesProblem && (
            <p className="field-error" role="alert" id="idle-minutes-error">
              {minutesProblem}
            </p>
          )}
          <SwitchRow
            label={kOnBattery}
            note={kOnBatteryNote}
            checked={draft.pause_on_battery}
            onChange={(on) => change({ pause_on_battery: on })}
          />
          <div className="field">
            <label className="field__label" htmlFor="mining-schedule">
              {kSchedule}
            </label>
            <input
              id="mining-schedule"
              type="text"
              spellCheck={false}
              placeholder={kSchedulePlaceholder}
              value={draft.schedule}
              aria-invalid={scheduleProblem !== ''}
              aria-describedby={scheduleProblem ? 'schedule-error schedule-hint' : 'schedule-hint'}
              onChange={(e) => change({ schedule: e.target.value })}
            />
            <span className="text-muted" id="schedule-hint">
              {kScheduleHint}
            </span>
          </div>
          {scheduleProblem && (
            <p className="field-error" role="alert" id="schedule-error">
              {scheduleProblem}
            </p>
          )}
          <HeatLimitField value={draft.max_temperature_c} onChange={(t) => change({ max_temperature_c: t })} />
          <div className="mining-settings__actions">
            <button
              type="submit"
              className="btn btn-accent"
              disabled={saving || minutesProblem !== '' || scheduleProblem !== '' || heatProblem !== ''}
            >
              {saving && <Spinner />}
              {saving ? kSaving : kSave}
            </button>
            {saved && (
              <span className="mining-settings__saved" role="status">
                {kSaved}
              </span>
            )}
          </div>
          {saveError && (
            <p className="error-box" role="alert">
              {saveError}
            </p>
          )}
        </form>
      )}
    </section>
  );
}
