const kSetupTitle = 'Cannot start mining';
const kSetupDismiss = 'Dismiss mining setup warning';
const kConnectionTitle = 'Connection failed to Master Node';
const kConnectionTail = '. Please verify the server is running and reachable.';
const kConnectionDismiss = 'Dismiss connection alert';
const kActivationTitle = 'Node activation notice';
const kActivationText =
  'Only technical computing resources are used. No private files or personal data are accessed.';
const kActivationDismiss = 'Dismiss node activation notice';

function Alert(props: {
  tone: 'amber' | 'red' | 'sky';
  title: string;
  text: string;
  dismissLabel: string;
  onDismiss: () => void;
}) {
  return (
    <div className={`alert alert--${props.tone}`} role="alert">
      <div className="alert__body">
        <p className="alert__title">{props.title}</p>
        <p className="alert__text">{props.text}</p>
      </div>
      <button
        type="button"
        className="alert__close"
        aria-label={props.dismissLabel}
        onClick={props.onDismiss}
      >
        <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
          <path d="M3 3l10 10M13 3L3 13" stroke="currentColor" strokeWidth="2" strokeLinecap="round" />
        </svg>
      </button>
    </div>
  );
}

export interface AlertStackProps {
  setupAlert: string;
  connectionAlert: string;
  activationNotice: boolean;
  onDismissSetup: () => void;
  onDismissConnection: () => void;
  onDismissActivation: () => void;
}

export function AlertStack(props: AlertStackProps) {
  if (!props.setupAlert && !props.connectionAlert && !props.activationNotice) return null;
  return (
    <div className="alert-stack">
      {props.setupAlert && (
        <Alert
          tone="amber"
          title={kSetupTitle}
          text={props.setupAlert}
          dismissLabel={kSetupDismiss}
          onDismiss={props.onDismissSetup}
        />
      )}
      {props.connectionAlert && (
        <Alert
          tone="red"
          title={kConnectionTitle}
          text={props.connectionAlert + kConnectionTail}
          dismissLabel={kConnectionDismiss}
          onDismiss={props.onDismissConnection}
        />
      )}
      {props.activationNotice && (
        <Alert
          tone="sky"
          title={kActivationTitle}
          text={kActivationText}
          dismissLabel={kActivationDismiss}
          onDismiss={props.onDismissActivation}
        />
      )}
    </div>
  );
}
