import { useId, useState } from 'react';
import { logoUrl } from '../settings';

const kLogoAlt = 'ZELVORANT HELM';
const kBrandWord = 'ZELVORANT';
const kEditionWord = 'HELM';
const kLabelDot = '·';
const kSubline = 'Node console';

// Once the image has failed, the vector logo stands in for the rest of the page's life.
let imageFailed = false;

export function VectorLogo({ className }: { className?: string }) {
  const gradient = useId();
  return (
    <svg
      className={className}
      viewBox="0 0 320 120"
      width="320"
      height="120"
      role="img"
      aria-label={kLogoAlt}
      xmlns="http://www.w3.org/2000/svg"
    >
      <defs>
        <linearGradient id={gradient} x1="0" y1="0" x2="1" y2="0">
          <stop offset="0%" stopColor="#0ea5e9" />
          <stop offset="50%" stopColor="#6366f1" />
          <stop offset="100%" stopColor="#8b5cf6" />
        </linearGradient>
      </defs>
      <text
        x="160"
        y="74"
        textAnchor="middle"
        fontFamily="Inter, Poppins, sans-serif"
        fontWeight="800"
        fontSize="72"
        fill={`url(#${gradient})`}
      >
        HELM
      </text>
      <text
        x="160"
        y="104"
        textAnchor="middle"
        fontFamily="Inter, Poppins, sans-serif"
        fontWeight="600"
        fontSize="14"
        letterSpacing="8"
        fill="#64748b"
      >
        ZELVORANT
      </text>
    </svg>
  );
}

function useLogoImage(): [boolean, () => void] {
  const [failed, setFailed] = useState(imageFailed);
  const onError = () => {
    imageFailed = true;
    setFailed(true);
  };
  return [failed, onError];
}

export function HeroLogo({ layout }: { layout: 'stacked' | 'split' }) {
  const [failed, onError] = useLogoImage();
  return (
    <div className={`logo-hero logo-hero--${layout}`}>
      {failed ? (
        <VectorLogo className="logo-hero__image" />
      ) : (
        <img className="logo-hero__image" src={logoUrl} alt={kLogoAlt} onError={onError} />
      )}
    </div>
  );
}

export function StatusLogo({ withLabel, large }: { withLabel: boolean; large?: boolean }) {
  const [failed, onError] = useLogoImage();
  const tile = (
    <span className={`logo-tile${large ? ' logo-tile--large' : ''}`}>
      {failed ? (
        <VectorLogo className="logo-tile__image" />
      ) : (
        <img
          className="logo-tile__image"
          src={logoUrl}
          alt={withLabel ? '' : kLogoAlt}
          onError={onError}
        />
      )}
    </span>
  );
  if (!withLabel) return tile;
  return (
    <div className="logo-status" title={kLogoAlt}>
      {tile}
      <span className="logo-status__text">
        <span className="logo-status__label">
          {kBrandWord} <span className="logo-status__dot">{kLabelDot}</span>{' '}
          <span className="logo-status__edition">{kEditionWord}</span>
        </span>
        <span className="logo-status__subline">{kSubline}</span>
      </span>
    </div>
  );
}
