// EU detection and the stored AI-consent flag. The flag lives in the web view's storage, which
// the shell keeps across restarts.

export const kConsentKey = 'zelvorant_eu_ai_consent_v1';
const kConsentValue = 'true';

const kEuRegions = new Set([
  'AT', 'BE', 'BG', 'HR', 'CY', 'CZ', 'DK', 'EE', 'FI', 'FR', 'DE', 'GR', 'HU', 'IE', 'IT',
  'LV', 'LT', 'LU', 'MT', 'NL', 'PL', 'PT', 'RO', 'SK', 'SI', 'ES', 'SE', 'IS', 'LI', 'NO',
]);

function browserLanguage(): string {
  return typeof navigator !== 'undefined' ? navigator.language ?? '' : '';
}

function localTimeZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone ?? '';
  } catch {
    return '';
  }
}

export function isInEU(language: string = browserLanguage(), timeZone: string = localTimeZone()): boolean {
  const match = /-([A-Z]{2})$/.exec(language.toUpperCase());
  if (match && kEuRegions.has(match[1])) return true;
  return /Europe\//.test(timeZone);
}

export function consentGiven(): boolean {
  try {
    return window.localStorage.getItem(kConsentKey) === kConsentValue;
  } catch {
    return false;
  }
}

export function storeConsent(): void {
  try {
    window.localStorage.setItem(kConsentKey, kConsentValue);
  } catch {
    // Storage refused (private mode, quota): the dialog will simply ask again next time.
  }
}
