// Build settings (Vite environment variables at build time).
const kDefaultSupportMailbox = 'support@zelvorant.example';

export function backgroundVideoUrl(): string {
  return (import.meta.env.VITE_BG_VIDEO_URL ?? '').trim();
}

export function supportMailbox(): string {
  return (import.meta.env.VITE_SUPPORT_MAILBOX ?? '').trim() || kDefaultSupportMailbox;
}

// Files served beside the page; relative so the page works from a custom scheme and a sub-path.
export const logoUrl = `${import.meta.env.BASE_URL}logo-zelvorant.png`;
