import '@testing-library/jest-dom/vitest';
import { cleanup } from '@testing-library/react';
import { afterEach, vi } from 'vitest';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.go;
  delete window.runtime;
  window.localStorage.clear();
  window.location.hash = '';
  window.scrollY = 0;
});
