import { describe, expect, it, vi } from 'vitest';
import {
  bytesText,
  durationText,
  rateText,
  activeWindowMinutes,
  assignmentsText,
  clampPercent,
  firstRows,
  fixed,
  groupThousands,
  localDateTime,
  percentFigure,
  textOrDash,
  vramText,
} from './format';
import { consentGiven, isInEU, kConsentKey, storeConsent } from './consent';
import { failureText } from './failure';
import { pauseLength } from './pause';

describe('percent figure', () => {
  const cases: Array<[number, string]> = [
    [7.25, '7.3'],
    [0, '0.0'],
    [9.94, '9.9'],
    [10, '10'],
    [42.6, '43'],
    [99.5, '100'],
    [100, '100'],
  ];
  it.each(cases)('%s shows %s', (value, shown) => {
    expect(percentFigure(value)).toBe(shown);
  });

  it('clamps to 0..100', () => {
    expect(clampPercent(140)).toBe(100);
    expect(clampPercent(-5)).toBe(0);
    expect(clampPercent(55)).toBe(55);
    expect(clampPercent(Number.NaN)).toBe(0);
  });
});

describe('VRAM and dashes', () => {
  it.each([
    [null, '—'],
    [{ vram_gb: 0 }, 'no GPU'],
    [{ vram_gb: 7.5 }, '7.5 GB'],
    [{ vram_gb: 8 }, '8.0 GB'],
    [{ vram_gb: 23.96 }, '24.0 GB'],
  ])('%j shows %s', (profile, shown) => {
    expect(vramText(profile)).toBe(shown);
  });

  it('shows a dash for empty or blank text and trims the rest', () => {
    expect(textOrDash('')).toBe('—');
    expect(textOrDash('   ')).toBe('—');
    expect(textOrDash(undefined)).toBe('—');
    expect(textOrDash('  RTX 4090 ')).toBe('RTX 4090');
  });
});

describe('network figures', () => {
  it('groups thousands in the given locale', () => {
    expect(groupThousands(1234567, 'en-US')).toBe('1,234,567');
    expect(groupThousands(1234567, 'de-DE')).toBe('1.234.567');
    expect(groupThousands(0, 'en-US')).toBe('0');
  });

  it('uses the singular only for exactly one assignment', () => {
    expect(assignmentsText(0)).toBe('0 active assignments');
    expect(assignmentsText(1)).toBe('1 active assignment');
    expect(assignmentsText(2)).toBe('2 active assignments');
  });

  it.each([
    [0, 3],
    [undefined, 3],
    [null, 3],
    [300, 5],
    [90, 2],
    [180, 3],
    [60, 1],
  ])('active window %s seconds gives %s minutes', (seconds, minutes) => {
    expect(activeWindowMinutes(seconds)).toBe(minutes);
  });

  it('keeps the first eight rows in order', () => {
    const rows = Array.from({ length: 11 }, (_, i) => i);
    expect(firstRows(rows)).toEqual([0, 1, 2, 3, 4, 5, 6, 7]);
    expect(firstRows([1, 2])).toEqual([1, 2]);
    expect(firstRows(null)).toEqual([]);
  });

  it('fixes decimals and treats a missing figure as zero', () => {
    expect(fixed(0.000125, 5)).toBe('0.00013');
    expect(fixed(12.5, 4)).toBe('12.5000');
    expect(fixed(undefined, 2)).toBe('0.00');
  });

  it('shows a dash for a missing last contact and local time otherwise', () => {
    expect(localDateTime('')).toBe('—');
    const at = '2026-03-01T10:20:30Z';
    expect(localDateTime(at, 'en-US')).toBe(new Date(at).toLocaleString('en-US'));
  });
});

describe('EU detection', () => {
  it.each([
    ['de-DE', 'UTC', true],
    ['en-ie', 'UTC', true],
    ['nb-NO', 'UTC', true],
    ['is-IS', 'UTC', true],
    ['en-US', 'UTC', false],
    ['en-GB', 'UTC', false],
    ['de', 'UTC', false],
    ['en-US', 'Europe/Berlin', true],
    ['en-US', 'America/New_York', false],
    ['fr-CA', 'Europe', false],
    ['zh-Hans-CN', 'Asia/Shanghai', false],
  ])('language %s, zone %s → %s', (language, zone, eu) => {
    expect(isInEU(language, zone)).toBe(eu);
  });

  it('reads the browser language and the local zone by default', () => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('it-IT');
    expect(isInEU()).toBe(true);
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('en-US');
    vi.spyOn(Intl.DateTimeFormat.prototype, 'resolvedOptions').mockReturnValue({
      timeZone: 'Europe/Lisbon',
    } as Intl.ResolvedDateTimeFormatOptions);
    expect(isInEU()).toBe(true);
  });
});

describe('consent flag', () => {
  it('counts only the text "true" under the key', () => {
    expect(consentGiven()).toBe(false);
    localStorage.setItem(kConsentKey, 'yes');
    expect(consentGiven()).toBe(false);
    storeConsent();
    expect(localStorage.getItem('zelvorant_eu_ai_consent_v1')).toBe('true');
    expect(consentGiven()).toBe(true);
  });
});

describe('failure text', () => {
  it.each([
    [new Error('not logged in'), 'not logged in'],
    ['already mining', 'already mining'],
    [{ message: 'from a record' }, 'from a record'],
    [new Error(''), 'fallback'],
    ['', 'fallback'],
    [undefined, 'fallback'],
    [null, 'fallback'],
  ])('%j → %s', (failure, shown) => {
    expect(failureText(failure, 'fallback')).toBe(shown);
  });
});

describe('random pause', () => {
  it('lies in [base, base + spread)', () => {
    expect(pauseLength(360, 220, () => 0)).toBe(360);
    expect(pauseLength(360, 220, () => 0.99999)).toBe(579);
    expect(pauseLength(360, 220, () => 0.5)).toBe(470);
  });
});

describe('rates, sizes and durations', () => {
  it.each([
    [0.000002, 5, '0.000002'],
    [0.00001, 5, '0.00001'],
    [0.00012, 5, '0.00012'],
    [0, 5, '0.00000'],
    [1.5, 2, '1.50'],
  ])('rate %s with %s decimals reads %s', (value, digits, want) => {
    expect(rateText(value, digits)).toBe(want);
  });

  it.each([
    [999, '999 B'],
    [1_536_000, '1.5 MB'],
    [4_700_000_000, '4.7 GB'],
  ])('%s bytes read %s', (bytes, want) => {
    expect(bytesText(bytes)).toBe(want);
  });

  it.each([
    [12.4, '12 s'],
    [250, '4 min 10 s'],
    [7500, '2 h 5 min'],
  ])('%s seconds read %s', (seconds, want) => {
    expect(durationText(seconds)).toBe(want);
  });
});
