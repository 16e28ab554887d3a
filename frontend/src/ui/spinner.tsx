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
