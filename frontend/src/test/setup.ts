import '@testing-library/jest-dom/vitest';
import { cleanup } from '@testing-library/react';
import { afterEach, beforeEach, vi } from 'vitest';

// jsdom has no window to focus: the tests run as the focused window of the shell does.
beforeEach(() => {
  vi.spyOn(document, 'hasFocus').mockReturnValue(true);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.go;
  delete window.runtime;
  window.localStorage.clear();
  window.location.hash = '';
  window.scrollY = 0;
});
