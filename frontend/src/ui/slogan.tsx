import { useEffect, useState } from 'react';
import { useEncryptedChannel } from '../task_channel';
import { usePageActive } from '../visibility';

const kSloganParts = {
  lead: 'The global ',
  supercomputer: 'supercomputer',
  dash: ' – ',
  poweredBy: 'powered by ',
  people: 'people',
  sustainedBy: ', sustained by ',
  nature: 'nature',
  end: '.',
};

export function Slogan({ large }: { large?: boolean }) {
  const p = kSloganParts;
  return (
    <h1 className={`slogan${large ? ' slogan--large' : ''}`}>
      {p.lead}
      <span className="accent-gold">{p.supercomputer}</span>
      {p.dash}
      {p.poweredBy}
      <span className="accent-gold">{p.people}</span>
      {p.sustainedBy}
      <span className="accent-sky">{p.nature}</span>
      {p.end}
    </h1>
  );
}

const kCarouselLabel = 'Network highlights';
export const kCarouselIntervalMs = 2800;
const kCarouselSlideMs = 720;

type Piece = { text: string; tone?: 'gold' | 'sky' };
const kNodesLine: Piece[] = [{ text: 'Global Network Nodes in ' }, { text: '120+', tone: 'gold' }, { text: ' Countries' }];
const kEncryptionLine: Piece[] = [
  { text: 'Military-Grade', tone: 'gold' },
  { text: ' Encryption & ' },
  { text: 'Privacy', tone: 'sky' },
];
const kCarbonLine: Piece[] = [
  { text: '100%', tone: 'sky' },
  { text: ' Carbon Neutral Compute via ' },
  { text: 'VERDANEX', tone: 'gold' },
];
// The encryption claim holds only for a TLS task channel, so that line waits for the client to say so.
const kPlainHighlights = [kNodesLine, kCarbonLine];
const kTLSHighlights = [kNodesLine, kEncryptionLine, kCarbonLine];

function useHighlights(): Piece[][] {
  return useEncryptedChannel() ? kTLSHighlights : kPlainHighlights;
}

function Line({ pieces }: { pieces: Piece[] }) {
  return (
    <>
      {pieces.map((piece, i) =>
        piece.tone ? (
          <span key={i} className={`accent-${piece.tone}`}>
            {piece.text}
          </span>
        ) : (
          <span key={i}>{piece.text}</span>
        ),
      )}
    </>
  );
}

export function HighlightCarousel() {
  const highlights = useHighlights();
  const [slide, setSlide] = useState<{ index: number; leaving: number | null }>({
    index: 0,
    leaving: null,
  });

  // Turns only while the window is shown and focused: nobody reads it otherwise, and every slide
  // repaints the page.
  const active = usePageActive();
  useEffect(() => {
    if (!active) return;
    const id = setInterval(() => {
      setSlide(({ index }) => ({ index: (index + 1) % highlights.length, leaving: index }));
    }, kCarouselIntervalMs);
    return () => clearInterval(id);
  }, [highlights, active]);

  const { leaving } = slide;
  const index = slide.index % highlights.length;
  useEffect(() => {
    if (leaving === null) return;
    const id = setTimeout(() => setSlide((s) => ({ ...s, leaving: null })), kCarouselSlideMs);
    return () => clearTimeout(id);
  }, [leaving, index]);

  return (
    <section className="carousel" aria-label={kCarouselLabel} aria-roledescription="carousel">
      {leaving !== null && (
        <p className="carousel__line carousel__line--out" aria-hidden="true" key={`out-${leaving}`}>
          <Line pieces={highlights[leaving % highlights.length]} />
        </p>
      )}
      <p className="carousel__line carousel__line--in" key={`in-${index}`} data-index={index}>
        <Line pieces={highlights[index]} />
      </p>
    </section>
  );
}
