/// <reference types="vite/client" />

interface ImportMetaEnv {
  // Address of the looping background video of the launch overlay; empty shows the still gradient.
  readonly VITE_BG_VIDEO_URL?: string;
  // Mailbox that receives human review requests.
  readonly VITE_SUPPORT_MAILBOX?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
