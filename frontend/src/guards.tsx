import type { ReactNode } from 'react';
import { Navigate } from 'react-router';
import { useAuth } from './auth';

function GuardPlaceholder() {
  return <div className="guard-placeholder" aria-busy="true" data-testid="guard-placeholder" />;
}

export function PublicOnly({ children }: { children: ReactNode }) {
  const { ready, isLoggedIn } = useAuth();
  if (!ready) return <GuardPlaceholder />;
  if (isLoggedIn) return <Navigate to="/dashboard" replace />;
  return <>{children}</>;
}

export function Protected({ children }: { children: ReactNode }) {
  const { ready, isLoggedIn, endedEmail } = useAuth();
  if (!ready) return <GuardPlaceholder />;
  if (!isLoggedIn) return <Navigate to={endedEmail !== null ? '/signin' : '/'} replace />;
  return <>{children}</>;
}
