import { useEffect, useState } from 'react';
import { App } from './bridge';

// Whether the task channel to the Master Node is TLS. False until the client says so, so an
// encryption claim never shows for a plaintext channel, not even for a moment.
export function useEncryptedChannel(): boolean {
  const [encrypted, setEncrypted] = useState(false);
  useEffect(() => {
    let live = true;
    App.TaskChannel()
      .then((c) => {
        if (live) setEncrypted(c?.encrypted === true);
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);
  return encrypted;
}
