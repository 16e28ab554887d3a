import { useEffect, useId, useRef, type ReactNode } from 'react';

const kFocusable = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])';

// A modal that holds the keyboard: focus starts on its text (read first, nothing chosen for the
// user), Tab and Shift+Tab stay inside, Escape is the way out that changes nothing. Focus returns
// to where it was when the dialog closes.
export function Dialog(props: { title: string; text: ReactNode; onEscape: () => void; children: ReactNode }) {
  const titleId = useId();
  const textId = useId();
  const boxRef = useRef<HTMLDivElement>(null);
  const textRef = useRef<HTMLParagraphElement>(null);
  const { onEscape } = props;

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    textRef.current?.focus();
    return () => before?.focus?.();
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        onEscape();
        return;
      }
      if (e.key !== 'Tab' || !boxRef.current) return;
      const items = Array.from(boxRef.current.querySelectorAll<HTMLElement>(kFocusable));
      if (items.length === 0) return;
      const first = items[0];
      const last = items[items.length - 1];
      const inside = boxRef.current.contains(document.activeElement);
      if (e.shiftKey && (!inside || document.activeElement === first || document.activeElement === textRef.current)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (!inside || document.activeElement === last)) {
        e.preventDefault();
        first.focus();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [onEscape]);

  return (
    <div className="modal-backdrop">
      <div
        className="modal card"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={textId}
        ref={boxRef}
      >
        <h2 id={titleId} className="modal__title">
          {props.title}
        </h2>
        <p id={textId} className="modal__text" tabIndex={-1} ref={textRef}>
          {props.text}
        </p>
        <div className="modal__actions">{props.children}</div>
      </div>
    </div>
  );
}
