import type { MiningStatus } from '../bridge';

// One reading of the worker's state, so the header chip, the overview card and the mining button
// never contradict each other.
export type MiningStateKind = 'not-mining' | 'connecting' | 'mining' | 'paused' | 'reconnecting' | 'error';

export interface MiningState {
  kind: MiningStateKind;
  // The chip's word ("Mining", "Paused"…).
  label: string;
  // What the card adds: the pause's reason, the next try, the error and its fix. May be empty.
  detail: string;
  tone: 'green' | 'amber' | 'grey' | 'red' | 'sky';
  // What the mining button does now.
  action: 'start' | 'stop';
}

const kNotMining = 'Not mining';
const kConnecting = 'Connecting';
const kMining = 'Mining';
const kPaused = 'Paused';
const kReconnecting = 'Reconnecting';
const kError = 'Error';
const kNotMiningDetail = 'Start mining to take tasks from the Master Node.';
const kConnectingDetail = 'Registering with the Master Node…';
const kMiningDetail = 'Connected to the Master Node, taking tasks.';
const kUnreachableLead = 'Cannot reach the Master Node. ';
const kNextTryLead = 'Next try in ';
const kNextTryTail = ' s.';
const kRetryingNow = 'Trying again now…';
// The worker's own paused text starts with the word; the chip says it, the detail gives the reason.
const kPausedPrefix = /^Paused\s*[—–-]?\s*/;

// When the worker tries the Master Node again ("Next try in 5 s."), for a status that waits.
export function nextTryText(status: MiningStatus | null, nowMs: number): string {
  const seconds = Math.ceil(((status?.nextTryAt ?? 0) - nowMs) / 1000);
  return seconds > 0 ? `${kNextTryLead}${seconds}${kNextTryTail}` : kRetryingNow;
}

export function miningOn(status: MiningStatus | null): boolean {
  return status !== null && (status.connected === true || status.listening === true);
}

// error: the last failure to start, shown until the next attempt (empty when none).
export function miningState(status: MiningStatus | null, error: string, nowMs: number): MiningState {
  const on = miningOn(status);
  if (!on || status === null) {
    if (error !== '') return { kind: 'error', label: kError, detail: error, tone: 'red', action: 'start' };
    return { kind: 'not-mining', label: kNotMining, detail: kNotMiningDetail, tone: 'grey', action: 'start' };
  }
  const nextTry = status.nextTryAt ?? 0;
  if (nextTry > 0) {
    const detail = kUnreachableLead + nextTryText(status, nowMs);
    return { kind: 'reconnecting', label: kReconnecting, detail, tone: 'amber', action: 'stop' };
  }
  if (status.paused === true) {
    const reason = (status.pausedReason ?? '').replace(kPausedPrefix, '').trim();
    return { kind: 'paused', label: kPaused, detail: reason, tone: 'amber', action: 'stop' };
  }
  if (!status.connected) return { kind: 'connecting', label: kConnecting, detail: kConnectingDetail, tone: 'sky', action: 'stop' };
  return { kind: 'mining', label: kMining, detail: kMiningDetail, tone: 'green', action: 'stop' };
}
