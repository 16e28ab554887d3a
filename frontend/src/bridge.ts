// The only module that touches the shell's bridge objects. The desktop shell defines them
// before the page runs; the loopback browser bridge injects a script that may finish a moment
// after the bundle starts, so calls and subscriptions wait briefly for them to appear.

const kBridgeWaitMs = 2000;
const kBridgePollMs = 20;
const kBridgeMissing = 'desktop bridge not available';

type BoundMethod = (...args: unknown[]) => Promise<unknown>;
type Unsubscribe = () => void;

interface GoBridge {
  main?: { App?: Record<string, BoundMethod | undefined> };
}
interface RuntimeBridge {
  EventsOn?: (name: string, fn: (...args: unknown[]) => void) => Unsubscribe | void;
}

declare global {
  interface Window {
    go?: GoBridge;
    runtime?: RuntimeBridge;
  }
}

// Records exchanged with the application object (keys as the back end writes them).
export interface SessionDTO {
  loggedIn: boolean;
  email: string;
  mlmUserId: string;
  mlmRegistrationReady: boolean;
  // "verified", "local, not verified", or empty when signed out.
  verification?: string;
  // Why the saved session was not restored at start, when it was not.
  restoreError?: string;
  // Signed out because the Master Node ended the session: its e-mail.
  endedEmail?: string;
}

export interface TaskChannelDTO {
  target: string;
  encrypted: boolean;
}

export interface RegistrationPollDTO {
  complete: boolean;
  userId: string;
  message?: string;
}

export interface UserProfileDTO {
  firstName: string;
  lastName: string;
  phone: string;
  region: string;
  email: string;
}

export interface NetworkNodeRowDTO {
  id: string;
  os: string;
  gpu_model: string;
  vram_gb: number;
  hardware_score: number;
  first_seen_at: string;
  last_seen_at: string;
  online: boolean;
}

export interface DownlineNodeDTO {
  user_id: string;
  active_nodes: number;
}

export interface NetworkSummaryDTO {
  active_nodes: number;
  registered_nodes: number;
  total_network_score: number;
  assignments_in_progress: number;
  avg_uptime_pct: number;
  estimated_daily_usd: number;
  estimated_hourly_usd: number;
  active_window_seconds: number;
  total_tokens_generated: number;
  token_rate_usd: number;
  token_earnings_usd: number;
  nodes: NetworkNodeRowDTO[] | null;
  downline_nodes: DownlineNodeDTO[] | null;
}

export interface HardwareProfileDTO {
  os: string;
  gpu_model: string;
  vram_gb: number;
  hardware_score: number;
}

export interface LocalModelDTO {
  model: string;
  installed: boolean;
}

export interface EngineLogDTO {
  path: string;
  lines: string[];
}

export interface MiningStatus {
  connected: boolean;
  listening: boolean;
  totalTokens: number;
  tasksCompleted: number;
  phase: string;
  progress: number;
  activityMessage: string;
  currentTaskId: string;
  // Unix milliseconds of the next try after failures; 0 (or absent) while the worker is not waiting.
  nextTryAt?: number;
  // Computed results that wait for the Master Node's answer.
  pendingResults?: number;
  // The mining policy holds new tasks back, and why ("Paused — on battery").
  paused?: boolean;
  pausedReason?: string;
  // Why no task is being computed (null while one is); read it through readWhy.
  why?: unknown;
}

// Why the node computes nothing: a code, one sentence, and the action that fixes it (or null).
export interface MiningWhy {
  code: string;
  text: string;
  fix: string | null;
  nextTryAt?: number;
  queueSize?: number;
}

// One task's receipt: times in Unix milliseconds, 0 when unknown.
export interface ReceiptDTO {
  taskId: string;
  state: string;
  receivedAt: number;
  settledAt: number;
  promptTokens: number;
  completionTokens: number;
  computeMs: number;
  attempts: number;
  reason: string;
  model: string;
}

export interface ReceiptsSummaryDTO {
  credited: number;
  creditedTokens: number;
  pending: number;
  refused: number;
  givenBack: number;
  lost: number;
  // The Master Node's last count of credited tasks; -1 when it gave none.
  masterTasksComplete: number;
}

export interface ReceiptsDTO {
  days: number;
  receipts: ReceiptDTO[];
  summary: ReceiptsSummaryDTO;
  tasksCompleted: number;
}

// Event payloads arrive untyped; these readers check them so a malformed one is dropped, not cast.
export function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

const kMiningFields: Record<string, 'boolean' | 'number' | 'string'> = {
  connected: 'boolean',
  listening: 'boolean',
  totalTokens: 'number',
  tasksCompleted: 'number',
  phase: 'string',
  progress: 'number',
  activityMessage: 'string',
  currentTaskId: 'string',
};
const kMiningOptionalFields: Record<string, 'boolean' | 'number' | 'string'> = {
  nextTryAt: 'number',
  pendingResults: 'number',
  paused: 'boolean',
  pausedReason: 'string',
};

// One "mining:update" payload, or null when a field is missing or of the wrong type.
export function readMiningStatus(payload: unknown): MiningStatus | null {
  if (!isRecord(payload)) return null;
  for (const [key, type] of Object.entries(kMiningFields)) if (typeof payload[key] !== type) return null;
  for (const [key, type] of Object.entries(kMiningOptionalFields))
    if (payload[key] !== undefined && typeof payload[key] !== type) return null;
  return payload as unknown as MiningStatus;
}

// When the computer takes tasks (keys as the settings file writes them).
export interface MiningSettingsDTO {
  only_when_idle: boolean;
  idle_minutes: number;
  pause_on_battery: boolean;
  // Weekly windows in local time, "mon-fri 22:00-07:00, sat-sun 00:00-24:00"; empty: any time.
  schedule: string;
  // Pause at this CPU or GPU temperature (50-100 °C); null: no limit.
  max_temperature_c: number | null;
}

export interface ThermalSensorDTO {
  chip: string;
  label: string;
  celsius: number;
  kind: 'cpu' | 'gpu' | 'other';
  power_w?: number;
}

export interface ThermalDTO {
  cpu_c: number | null;
  gpu_c: number | null;
  gpu_power_w: number | null;
  // macOS's thermal warning level; 0 none, null unknown.
  warning_level: number | null;
  sensors: ThermalSensorDTO[];
}

export interface ThermalSampleDTO {
  at: number; // seconds since the epoch
  cpu_c: number | null;
  gpu_c: number | null;
  gpu_power_w: number | null;
}

export interface ThermalReportDTO {
  now: ThermalDTO | null; // null: no reading could be made (see error)
  error: string;
  history: ThermalSampleDTO[]; // the last 30 minutes, oldest first
}

export interface HistoryCountsDTO {
  tasks: number;
  promptTokens: number;
  completionTokens: number;
  tokens: number;
  computeMs: number;
  failures: number;
}

export interface HistoryBucketDTO extends HistoryCountsDTO {
  // Unix seconds of the bucket's start.
  start: number;
  // Daily buckets: the local date, YYYY-MM-DD.
  date?: string;
}

export interface HistoryTotalsDTO extends HistoryCountsDTO {
  tokensPerSecond: number;
}

export interface MiningHistoryDTO {
  days: number;
  generatedAt: number;
  hourly: HistoryBucketDTO[];
  daily: HistoryBucketDTO[];
  last24h: HistoryTotalsDTO;
  total: HistoryTotalsDTO;
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function boundApp(): Record<string, BoundMethod | undefined> | undefined {
  return window.go?.main?.App;
}

// Polls until `present` holds or the wait runs out; the caller then reads the objects itself
// (they are never passed through a promise, which would probe them for a `then`).
async function waitUntil(present: () => boolean): Promise<void> {
  for (let waited = 0; !present() && waited < kBridgeWaitMs; waited += kBridgePollMs) {
    await sleep(kBridgePollMs);
  }
}

function runtimeReady(): boolean {
  return typeof window.runtime?.EventsOn === 'function';
}

// The stable codes of failed calls (docs/bridge.md): decide by the code, show the message.
export type ErrorCode =
  | 'auth_rejected'
  | 'unreachable'
  | 'timeout'
  | 'canceled'
  | 'invalid_input'
  | 'not_found'
  | 'conflict'
  | 'unavailable'
  | 'internal';

// The code of a failed call, or '' when the failure carries none.
export function errorCode(failure: unknown): string {
  if (failure !== null && typeof failure === 'object') {
    const code = (failure as { code?: unknown }).code;
    if (typeof code === 'string') return code;
  }
  return '';
}

// Calls a bound method of the application object. Resolves with its result or rejects with
// what the shell rejected with (an Error with the message and its `code`).
export async function call<T>(method: string, ...args: unknown[]): Promise<T> {
  await waitUntil(() => boundApp() !== undefined);
  const fn = boundApp()?.[method];
  if (typeof fn !== 'function') throw new Error(kBridgeMissing);
  return (await fn(...args)) as T;
}

// Subscribes to a named event for any number of deliveries. The returned function ends the
// subscription, also when the runtime has not appeared yet.
export function eventsOn(name: string, listener: (...args: unknown[]) => void): Unsubscribe {
  let cancelled = false;
  let off: Unsubscribe | undefined;
  const attach = () => {
    const result = window.runtime?.EventsOn?.(name, listener);
    off = typeof result === 'function' ? result : undefined;
  };
  if (runtimeReady()) {
    attach();
  } else {
    void waitUntil(runtimeReady).then(() => {
      if (!cancelled && runtimeReady()) attach();
    });
  }
  return () => {
    cancelled = true;
    off?.();
    off = undefined;
  };
}

// The version and the start at login (About entry of the Help & logs section).
export interface AboutDTO {
  version: string;
  logsFolder: string;
  autostart: boolean;
}

// The last lines of the client's and the engine's logs.
export interface LogsDTO {
  client: { path: string; lines: string[] };
  engine: { path: string; lines: string[] };
}

export interface DiagnosticsDTO {
  path: string;
}

// Typed front of the bound methods the screens use.
export const App = {
  Login: (email: string, password: string) => call<void>('Login', email, password),
  Logout: () => call<void>('Logout'),
  Session: () => call<SessionDTO>('Session'),
  LoginExpress: (email: string, password: string) => call<void>('LoginExpress', email, password),
  OpenExpressCompleteRegistration: (email: string) =>
    call<void>('OpenExpressCompleteRegistration', email),
  PollExpressRegistrationStatus: () => call<RegistrationPollDTO>('PollExpressRegistrationStatus'),
  CompleteExpressRegistration: (password: string) =>
    call<void>('CompleteExpressRegistration', password),
  GetUserProfile: () => call<UserProfileDTO>('GetUserProfile'),
  UpdateProfile: (firstName: string, lastName: string, phone: string, region: string) =>
    call<void>('UpdateProfile', firstName, lastName, phone, region),
  GetNetworkSummary: () => call<NetworkSummaryDTO>('GetNetworkSummary'),
  RepairLocalAIEngine: () => call<void>('RepairLocalAIEngine'),
  PrepareLocalInferenceForLaunch: () => call<void>('PrepareLocalInferenceForLaunch'),
  CheckOllamaMiningPrerequisites: () => call<void>('CheckOllamaMiningPrerequisites'),
  CancelLocalInference: () => call<void>('CancelLocalInference'),
  CheckLocalModel: () => call<LocalModelDTO>('CheckLocalModel'),
  GetEngineLog: () => call<EngineLogDTO>('GetEngineLog'),
  StartMining: () => call<void>('StartMining'),
  StopMining: () => call<void>('StopMining'),
  RetryMiningNow: () => call<void>('RetryMiningNow'),
  GetMiningStatus: () => call<MiningStatus>('GetMiningStatus'),
  GetHardwareProfile: () => call<HardwareProfileDTO>('GetHardwareProfile'),
  RefreshHardwareProfile: () => call<HardwareProfileDTO>('RefreshHardwareProfile'),
  TaskChannel: () => call<TaskChannelDTO>('TaskChannel'),
  GetMiningSettings: () => call<MiningSettingsDTO>('GetMiningSettings'),
  SetMiningSettings: (settings: MiningSettingsDTO) => call<MiningSettingsDTO>('SetMiningSettings', settings),
  GetThermalReadings: () => call<ThermalReportDTO>('GetThermalReadings'),
  // The bound methods take their arguments as text.
  GetMiningHistory: (days: number) => call<MiningHistoryDTO>('GetMiningHistory', String(days)),
  GetAbout: () => call<AboutDTO>('GetAbout'),
  SetAutostart: (on: boolean) => call<AboutDTO>('SetAutostart', String(on)),
  GetLogs: () => call<LogsDTO>('GetLogs'),
  OpenLogsFolder: () => call<void>('OpenLogsFolder'),
  SaveDiagnostics: () => call<DiagnosticsDTO>('SaveDiagnostics'),
  GetReceipts: (days: number) => call<ReceiptsDTO>('GetReceipts', String(days)),
  GetReceiptsCSV: (days: number) => call<string>('GetReceiptsCSV', String(days)),
};
