import { render } from '@testing-library/react';
import { HelmApp } from '../app';

// Renders the whole interface at a route, as the shell would load the page.
export function renderApp(route = '/') {
  window.location.hash = `#${route}`;
  return render(<HelmApp />);
}

export function currentRoute(): string {
  return window.location.hash.replace(/^#/, '') || '/';
}
