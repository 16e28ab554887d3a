// A wait of base plus a random whole number of milliseconds in [0, spread). The screens pace
// their busy labels with these.
export function pauseLength(base: number, spread: number, random: () => number = Math.random): number {
  return base + Math.floor(random() * spread);
}

export function randomPause(base: number, spread: number): Promise<void> {
  const ms = pauseLength(base, spread);
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export function wait(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
