export const kMinTemperatureC = 50;
export const kMaxTemperatureC = 100;

const kLabel = 'Heat limit (°C)';
const kHint = `Pause when the CPU or GPU reaches this temperature, resume 5 °C below it; empty: no limit.`;
const kBad = `The heat limit must be a whole number from ${kMinTemperatureC} to ${kMaxTemperatureC}, or empty.`;

// The limit as typed ('' is none) into what the client stores.
export function heatLimitValue(text: string): number | null {
  const t = text.trim();
  return t === '' ? null : Number(t);
}

export function heatLimitText(limit: number | null): string {
  return limit === null ? '' : String(limit);
}

export function heatLimitError(text: string): string {
  const t = text.trim();
  if (t === '') return '';
  if (!/^\d+$/.test(t)) return kBad;
  const n = Number(t);
  return n < kMinTemperatureC || n > kMaxTemperatureC ? kBad : '';
}

// The settings screen's heat limit: a number field with its hint and, for a bad entry, the rule.
export function HeatLimitField(props: { value: string; onChange: (text: string) => void }) {
  const problem = heatLimitError(props.value);
  return (
    <>
      <div className="field field--narrow">
        <label className="field__label" htmlFor="mining-heat-limit">
          {kLabel}
        </label>
        <input
          id="mining-heat-limit"
          type="number"
          inputMode="numeric"
          min={kMinTemperatureC}
          max={kMaxTemperatureC}
          step={1}
          value={props.value}
          aria-invalid={problem !== ''}
          aria-describedby="heat-limit-hint"
          onChange={(e) => props.onChange(e.target.value)}
        />
        <span className="text-muted" id="heat-limit-hint">
          {kHint}
        </span>
      </div>
      {problem && (
        <p className="field-error" role="alert">
          {problem}
        </p>
      )}
    </>
  );
}
