import { createRoot } from 'react-dom/client';
import { useEffect } from 'react';
import './fonts.css';
import './styles.css';
import { HelmApp } from './app';
import { traceStep } from './trace';

traceStep('scriptStart');

// Set by the window when it paints in software: motion is kept to what a system asking for less
// motion gets (see styles.css).
if ((window as { zvCalmMotion?: boolean }).zvCalmMotion) document.documentElement.dataset.motion = 'calm';

function FirstRender() {
  useEffect(() => {
    traceStep('firstRender');
    // The frame after the one that carries the first render: it has been painted by then.
    requestAnimationFrame(() => requestAnimationFrame(() => traceStep('painted')));
  }, []);
  return null;
}

const root = document.getElementById('root');
if (root)
  createRoot(root).render(
    <>
      <FirstRender />
      <HelmApp />
    </>,
  );
