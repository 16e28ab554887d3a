// Whether an account has been used in this web view: the landing then opens on "Sign in" rather
// than "Create account". Kept in the web view's storage, which the shell keeps across restarts.

export const kAccountUsedKey = 'zelvorant_account_used_v1';

export function accountUsed(): boolean {
  try {
    return window.localStorage.getItem(kAccountUsedKey) === 'true';
  } catch {
    return false;
  }
}

export function markAccountUsed(): void {
  try {
    window.localStorage.setItem(kAccountUsedKey, 'true');
  } catch {
    // Without storage the landing keeps its default form.
  }
}
