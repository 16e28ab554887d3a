import { useCallback, useEffect, useRef, useState, type FormEvent } from 'react';
import { App } from '../bridge';
import { failureText } from '../failure';
import { Field, TextField } from '../ui/field';
import { Spinner } from '../ui/spinner';
import { phoneProblem } from '../form_rules';
import regions from '../regions.json';

const kHeading = 'Profile';
const kSubline =
  'Update your name, phone, and region. Express sign-ups can fill in the details skipped during registration.';
const kLoadFailed = 'Could not load profile.';
const kRetry = 'Try again';
const kSaveFailed = 'Could not save profile.';
const kEmailCaption = 'Email';
const kFirstName = 'First name';
const kLastName = 'Last name';
const kPhone = 'Phone';
const kRegion = 'Region';
const kFirstPlaceholder = 'Ada';
const kLastPlaceholder = 'Lovelace';
const kPhonePlaceholder = '+1 555 010 0199';
const kSelectRegion = 'Select region';
const kSave = 'Save changes';
const kSaved = 'Saved';

// One list with the command line's profile --set, which checks regions against the same file.
export const kRegions: ReadonlyArray<readonly [string, string]> = regions.map(([code, name]) => [code, name] as const);

export function ProfileSection() {
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const [email, setEmail] = useState('');
  const [firstName, setFirstName] = useState('');
  const [lastName, setLastName] = useState('');
  const [phone, setPhone] = useState('');
  const [region, setRegion] = useState('');
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  // After the first save, the phone is checked as it is typed.
  const [tried, setTried] = useState(false);
  const phoneError = tried ? phoneProblem(phone) : '';
  // The form is offered only after a successful read: saving the empty fields of a failed read
  // would overwrite the user's data on the server.
  const [loaded, setLoaded] = useState(false);
  const [loadError, setLoadError] = useState('');
  const mounted = useRef(true);

  const load = useCallback(() => {
    setLoading(true);
    setLoadError('');
    App.GetUserProfile()
      .then((p) => {
        if (!mounted.current) return;
        setFirstName(p?.firstName ?? '');
        setLastName(p?.lastName ?? '');
        setPhone(p?.phone ?? '');
        setRegion(p?.region ?? '');
        setEmail(p?.email ?? '');
        setLoaded(true);
      })
      .catch((err: unknown) => {
        if (!mounted.current) return;
        const cause = failureText(err, '');
        setLoadError(cause === '' ? kLoadFailed : `${kLoadFailed} ${cause}`);
      })
      .finally(() => {
        if (mounted.current) setLoading(false);
      });
  }, []);

  useEffect(() => {
    mounted.current = true;
    load();
    return () => {
      mounted.current = false;
    };
  }, [load]);

  const save = async (event: FormEvent) => {
    event.preventDefault();
    if (!loaded) return;
    setTried(true);
    if (phoneProblem(phone)) return;
    setSaving(true);
    setSaved(false);
    setError('');
    try {
      await App.UpdateProfile(firstName, lastName, phone, region);
      if (mounted.current) setSaved(true);
    } catch (err) {
      if (mounted.current) setError(failureText(err, kSaveFailed));
    } finally {
      if (mounted.current) setSaving(false);
    }
  };

  return (
    <section className="profile" aria-label={kHeading}>
      <div className="section-head">
        <div>
          <h2 className="section-head__title">{kHeading}</h2>
          <p className="text-muted">{kSubline}</p>
        </div>
      </div>
      {error && (
        <div className="error-box" role="alert">
          {error}
        </div>
      )}
      {loading ? (
        <div className="section-loading">
          <Spinner size="large" />
        </div>
      ) : !loaded ? (
        <div className="error-box" role="alert">
          <p>{loadError || kLoadFailed}</p>
          <button type="button" className="btn btn-ghost" onClick={load}>
            {kRetry}
          </button>
        </div>
      ) : (
        <div className="card">
          {email && (
            <div className="profile__email">
              <p className="caption">{kEmailCaption}</p>
              <p className="mono" data-testid="profile-email">{email}</p>
            </div>
          )}
          <form className="profile__form" onSubmit={(e) => void save(e)} noValidate aria-label={kHeading}>
            <TextField
              label={kFirstName}
              type="text"
              autoComplete="given-name"
              placeholder={kFirstPlaceholder}
              value={firstName}
              onValue={setFirstName}
            />
            <TextField
              label={kLastName}
              type="text"
              autoComplete="family-name"
              placeholder={kLastPlaceholder}
              value={lastName}
              onValue={setLastName}
            />
            <TextField
              label={kPhone}
              type="tel"
              autoComplete="tel"
              placeholder={kPhonePlaceholder}
              value={phone}
              onValue={setPhone}
              error={phoneError}
            />
            <Field label={kRegion}>
              {(noteId) => (
                <select value={region} onChange={(e) => setRegion(e.target.value)} aria-describedby={noteId}>
                  <option value="" disabled>
                    {kSelectRegion}
                  </option>
                  {kRegions.map(([code, name]) => (
                    <option key={code} value={code}>
                      {name}
                    </option>
                  ))}
                </select>
              )}
            </Field>
            <div className="profile__actions">
              <button type="submit" className="btn btn-accent" disabled={saving}>
                {saving && <Spinner />}
                {kSave}
              </button>
              {saved && (
                <span className="text-green profile__saved" role="status">
                  <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
                    <path d="M3 8.5l3 3 7-7" fill="none" stroke="currentColor" strokeWidth="2" />
                  </svg>
                  {kSaved}
                </span>
              )}
            </div>
          </form>
        </div>
      )}
    </section>
  );
}
