// The desktop shell's page bridge as the page sees it (`window.__QUORVEL__`).
// Nothing else in the page touches the global; tests put a fake in its place.

export type Unlisten = () => void;
export interface HostEvent {
  event: string;
  id: number;
  // null when the event carries none
  payload: unknown;
}
export type ResizeDirection =
  | 'North'
  | 'South'
  | 'West'
  | 'East'
  | 'NorthWest'
  | 'NorthEast'
  | 'SouthWest'
  | 'SouthEast';

export interface HostBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  event: {
    listen(event: string, handler: (e: HostEvent) => void): Promise<Unlisten>;
    unlisten(id: number): void;
  };
  window: {
    minimize(): Promise<unknown>;
    toggleMaximize(): Promise<unknown>;
    close(): Promise<unknown>;
    startDragging(): Promise<unknown>;
    startResizeDragging(direction: ResizeDirection): Promise<unknown>;
    setMinSize(size: { width: number; height: number } | null): Promise<unknown>;
  };
  notification: {
    isPermissionGranted(): Promise<boolean>;
    requestPermission(): Promise<string>;
    sendNotification(n: { title: string; body?: string } | string): Promise<unknown>;
  };
  dialog: {
    open(options?: Record<string, unknown>): Promise<string | string[] | null>;
    save(options?: Record<string, unknown>): Promise<string | null>;
  };
  clipboard: {
    writeText(text: string): Promise<unknown>;
    writeHtml(html: string, altText?: string | null): Promise<unknown>;
    // A secret (the recovery phrase): hidden from clipboard histories and
    // cleared after a minute unless something else was copied.
    writeSecret(text: string): Promise<unknown>;
    readImage(): Promise<{ width: number; height: number; rgba: Uint8Array } | null>;
  };
  // ready: the first screen is painted and takes input (once per load), with
  // when the bundle ran and when the screen was shown (ms from navigation start).
  app: { getVersion(): Promise<string>; ready?(times: { scriptMs: number; shownMs: number }): Promise<unknown> };
  convertFileSrc(path: string): string;
}

declare global {
  interface Window {
    __QUORVEL__?: HostBridge;
  }
}

export function host(): HostBridge | null {
  return typeof window !== 'undefined' && window.__QUORVEL__ ? window.__QUORVEL__ : null;
}

// The window facility, or null outside the shell.
export function hostWindow(): HostBridge['window'] | null {
  try {
    return host()?.window ?? null;
  } catch {
    return null;
  }
}

// Listens to a native event, handing over its payload (null for none);
// answers the unlisten function, or a no-op outside the shell.
export async function listenNative(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
  const bridge = host();
  if (!bridge) return () => {};
  return bridge.event.listen(event, (e) => handler(e?.payload ?? null));
}
