import { useId, type InputHTMLAttributes, type ReactNode } from 'react';

// A labelled form control. The label wraps the control, so the label text names it for screen
// readers and tests; an error (or else a hint) shows under it and describes it. The note stays
// outside the label so it does not become part of the control's name.
export interface FieldProps {
  label: string;
  hint?: string;
  error?: string;
  // Receives the id of the note, for the control's aria-describedby (undefined without a note).
  children: (noteId: string | undefined) => ReactNode;
}

export function Field({ label, hint, error, children }: FieldProps) {
  const id = useId();
  const note = error || hint;
  return (
    <>
      <label className="field">
        <span className="field__label">{label}</span>
        {children(note ? id : undefined)}
      </label>
      {error ? (
        <p id={id} className="field__error" role="alert">
          {error}
        </p>
      ) : (
        hint && (
          <p id={id} className="field__hint">
            {hint}
          </p>
        )
      )}
    </>
  );
}

export interface TextFieldProps extends Omit<InputHTMLAttributes<HTMLInputElement>, 'onChange' | 'value'> {
  label: string;
  hint?: string;
  error?: string;
  value: string;
  onValue: (value: string) => void;
}

export function TextField({ label, hint, error, onValue, ...input }: TextFieldProps) {
  return (
    <Field label={label} hint={hint} error={error}>
      {(noteId) => (
        <input
          {...input}
          onChange={(e) => onValue(e.target.value)}
          aria-invalid={error ? true : undefined}
          aria-describedby={noteId}
        />
      )}
    </Field>
  );
}
