// Steps of the first paint, as performance marks and, in the window with the shell's trace on,
// in the shell's log (its "zvtrace" handler exists only then).

type TraceWindow = Window & {
  webkit?: { messageHandlers?: { zvtrace?: { postMessage(step: string): void } } };
};

export function traceStep(step: string) {
  performance.mark(`zv:${step}`);
  (window as TraceWindow).webkit?.messageHandlers?.zvtrace?.postMessage(step);
}
