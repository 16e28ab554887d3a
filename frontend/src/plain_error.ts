import { failureText } from './failure';

// A failure as the user reads it: a plain sentence saying what happened and what happens next,
// with the program's own text kept for the "Details" disclosure. Sorted by the bridge's error code
// when the failure carries one, else by the words of the text.
export interface PlainError {
  // What happened, a sentence; empty when there was no failure.
  text: string;
  // The raw text, shown behind "Details" (empty when it says nothing more than `text`).
  details: string;
  kind: 'unreachable' | 'session-ended' | 'other';
}

export const kUnreachable = "Can't reach the Master Node.";
export const kSessionEnded = 'Your session has ended — sign in again';

const kUnreachableCodes = new Set(['unreachable', 'unavailable', 'timeout']);
const kSessionCodes = new Set(['auth_rejected', 'session_ended']);
const kUnreachableWords =
  /cannot reach the Master Node|code = Unavailable|dial tcp|connection refused|dial master|register worker|deadline exceeded|timed out|Could not connect|no route to host/i;
const kSessionWords = /session has ended|session HTTP 401|session expired or invalid/i;

function codeOf(failure: unknown): string {
  if (failure !== null && typeof failure === 'object') {
    const code = (failure as { code?: unknown }).code;
    if (typeof code === 'string') return code;
  }
  return '';
}

// Errors begin with a capital letter, whatever the layer that worded them.
export function sentence(text: string): string {
  const t = text.trim();
  return t === '' ? t : t[0].toUpperCase() + t.slice(1);
}

export function plainError(failure: unknown, fallback: string): PlainError {
  const raw = failureText(failure, '');
  const code = codeOf(failure);
  if (kSessionCodes.has(code) || (code === '' && kSessionWords.test(raw)))
    return { text: kSessionEnded, details: raw === kSessionEnded ? '' : raw, kind: 'session-ended' };
  if (kUnreachableCodes.has(code) || (code === '' && kUnreachableWords.test(raw)))
    return { text: kUnreachable, details: raw, kind: 'unreachable' };
  if (raw === '') return { text: fallback, details: '', kind: 'other' };
  return { text: sentence(raw), details: '', kind: 'other' };
}
