import { useEffect } from 'react';
import { HashRouter, Navigate, Route, Routes } from 'react-router';
import { AuthProvider, LaunchFlagProvider } from './auth';
import { Protected, PublicOnly } from './guards';
import { LandingScreen } from './landing/landing_screen';
import { DashboardScreen } from './dashboard/dashboard_screen';
import { QuitControl } from './ui/quit_control';
import { markIdleDocument } from './visibility';

export function AppRoutes() {
  return (
    <Routes>
      <Route
        path="/dashboard/*"
        element={
          <Protected>
            <DashboardScreen />
          </Protected>
        }
      />
      <Route
        path="/*"
        element={
          <PublicOnly>
            <LandingScreen />
          </PublicOnly>
        }
      />
      <Route path="*" element={<Navigate to="/" />} />
    </Routes>
  );
}

export function HelmApp() {
  // Animations pause while the window is hidden or unfocused (html[data-idle]).
  useEffect(() => markIdleDocument(), []);
  return (
    <LaunchFlagProvider>
      <AuthProvider>
        <HashRouter>
          <AppRoutes />
        </HashRouter>
        <QuitControl />
      </AuthProvider>
    </LaunchFlagProvider>
  );
}
