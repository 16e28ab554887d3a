import type { FormEvent } from 'react';
import { TextField } from '../ui/field';
import { Spinner } from '../ui/spinner';

const kEmailLabel = 'Email';
const kPasswordLabel = 'Password';
const kConfirmLabel = 'Confirm password';
const kEmailPlaceholder = 'operator@example.com';
const kSignInPasswordPlaceholder = 'Enter password';
const kExpressPasswordPlaceholder = 'Minimum 8 characters';
const kConfirmPlaceholder = 'Repeat password';

const kSignInHeading = 'Sign in';
const kSignInSubline = 'Access your secure operator workspace.';
const kSignInButton = 'Sign In to Helm';
// Names the control the user really gets: a sign-in whose registration is not confirmed yet opens
// the check panel with this button.
const kSignInNoteLead =
  'After you complete MLM profile steps in the browser, sign in here — if your registration is not confirmed yet, use ';
const kSignInNoteAction = 'Check if you are signed in';
const kSignInNoteTail = ' on the next screen.';

const kSignUpHeading = 'Create your account';
const kSignUpSubline = 'Secure onboarding for premium compute access.';
const kExpressButton = 'Create Express Account';
const kCheckLead = 'Complete your profile on the portal page opened in your browser for ';
const kCheckTail = '. This screen notices by itself when you are done.';
const kReopen = 'Open the page again';
const kCheckButton = 'Check if you are signed in';
const kCheckingDefault = 'Checking…';
const kCheckBack = 'Back';

export interface BusyState {
  busy: boolean;
  label: string;
  subtext: string;
}

function submitHandler(fn: () => void) {
  return (event: FormEvent) => {
    event.preventDefault();
    fn();
  };
}

// Per field: the sentence under it ('' or absent when it is fine).
export interface FieldErrors {
  email?: string;
  password?: string;
  confirm?: string;
}

export interface SignInFormProps extends BusyState {
  email: string;
  password: string;
  errors?: FieldErrors;
  onEmail: (value: string) => void;
  onPassword: (value: string) => void;
  onSubmit: () => void;
}

export function SignInForm(props: SignInFormProps) {
  const { busy, label } = props;
  return (
    <form className="auth-form" onSubmit={submitHandler(props.onSubmit)} noValidate aria-label={kSignInHeading}>
      <h2 className="auth-form__heading">{kSignInHeading}</h2>
      <p className="auth-form__subline">{kSignInSubline}</p>
      <TextField
        label={kEmailLabel}
        type="email"
        autoComplete="email"
        placeholder={kEmailPlaceholder}
        value={props.email}
        onValue={props.onEmail}
        error={props.errors?.email}
        disabled={busy}
      />
      <TextField
        label={kPasswordLabel}
        type="password"
        autoComplete="current-password"
        placeholder={kSignInPasswordPlaceholder}
        value={props.password}
        onValue={props.onPassword}
        error={props.errors?.password}
        disabled={busy}
      />
      <button type="submit" className="btn btn-silver" disabled={busy}>
        {busy && <Spinner />}
        {busy && label ? label : kSignInButton}
      </button>
      <p className="auth-form__note">
        {kSignInNoteLead}
        <strong>{kSignInNoteAction}</strong>
        {kSignInNoteTail}
      </p>
    </form>
  );
}

export interface ExpressFormProps extends BusyState {
  awaitingCheck: boolean;
  email: string;
  errors?: FieldErrors;
  // Opens the portal page again (the first one was closed or lost).
  onReopen: () => void;
  password: string;
  confirm: string;
  onEmail: (value: string) => void;
  onPassword: (value: string) => void;
  onConfirm: (value: string) => void;
  onSubmit: () => void;
  onCheck: () => void;
  // Leaves the check panel for the forms.
  onBack: () => void;
}

export function SignUpPanel(props: ExpressFormProps) {
  return (
    <div className="auth-form">
      <h2 className="auth-form__heading">{kSignUpHeading}</h2>
      <p className="auth-form__subline">{kSignUpSubline}</p>
      {props.awaitingCheck ? <ExpressCheck {...props} /> : <ExpressEntry {...props} />}
    </div>
  );
}

function ExpressEntry(props: ExpressFormProps) {
  const { busy, label, subtext } = props;
  return (
    <form onSubmit={submitHandler(props.onSubmit)} noValidate aria-label={kSignUpHeading}>
      <TextField
        label={kEmailLabel}
        type="email"
        autoComplete="email"
        placeholder={kEmailPlaceholder}
        value={props.email}
        onValue={props.onEmail}
        error={props.errors?.email}
        disabled={busy}
      />
      <TextField
        label={kPasswordLabel}
        type="password"
        autoComplete="new-password"
        placeholder={kExpressPasswordPlaceholder}
        value={props.password}
        onValue={props.onPassword}
        error={props.errors?.password}
        disabled={busy}
      />
      <TextField
        label={kConfirmLabel}
        type="password"
        autoComplete="new-password"
        placeholder={kConfirmPlaceholder}
        value={props.confirm}
        onValue={props.onConfirm}
        error={props.errors?.confirm}
        disabled={busy}
      />
      <button type="submit" className="btn btn-gold" disabled={busy}>
        {busy && <Spinner />}
        {busy && label ? label : kExpressButton}
      </button>
      {busy && subtext && <p className="auth-form__subtext">{subtext}</p>}
    </form>
  );
}

function ExpressCheck(props: ExpressFormProps) {
  const { busy, label, subtext } = props;
  return (
    <div className="express-check">
      <p className="express-check__text" data-testid="express-check-text">
        {kCheckLead}
        <strong>{props.email.trim()}</strong>
        {kCheckTail}
      </p>
      <button type="button" className="btn btn-gold" onClick={props.onCheck} disabled={busy}>
        {busy && <Spinner />}
        {busy ? label || kCheckingDefault : kCheckButton}
      </button>
      {busy && subtext && <p className="auth-form__subtext">{subtext}</p>}
      <button type="button" className="btn btn-ghost" onClick={props.onReopen} disabled={busy}>
        {kReopen}
      </button>
      <button type="button" className="btn btn-ghost express-check__back" onClick={props.onBack} disabled={busy}>
        {kCheckBack}
      </button>
    </div>
  );
}
