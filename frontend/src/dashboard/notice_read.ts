// The node activation notice is shown until the user has read (closed) it once; the flag lives in
// the web view's storage, which the shell keeps across restarts.

export const kActivationReadKey = 'zelvorant_activation_notice_read_v1';

export function activationNoticeRead(): boolean {
  try {
    return window.localStorage.getItem(kActivationReadKey) === 'true';
  } catch {
    return false;
  }
}

export function markActivationNoticeRead(): void {
  try {
    window.localStorage.setItem(kActivationReadKey, 'true');
  } catch {
    // Storage refused: the notice shows again at the next start, which is harmless.
  }
}
