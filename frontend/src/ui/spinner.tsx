export function Spinner({ size = 'small' }: { size?: 'small' | 'large' }) {
  return <span className={`spinner spinner--${size}`} aria-hidden="true" />;
}

// Indeterminate progress: a 38% bar sliding across its track every 1.2 s.
export function IndeterminateBar({ label }: { label?: string }) {
  return (
    <div className="progress-track" role="progressbar" aria-label={label} aria-busy="true">
      <div className="progress-indeterminate" />
    </div>
  );
}

// Determinate progress, value in percent (0–100).
export function ProgressBar({ label, value, variant }: { label: string; value: number; variant?: 'thin' }) {
  return (
    <div
      className={`progress-track${variant === 'thin' ? ' progress-track--thin' : ''}`}
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={value}
    >
      {/* No transition on the width: a width that eases in re-lays the page out every frame. */}
      <div className="progress-fill" style={{ width: `${value}%` }} />
    </div>
  );
}
