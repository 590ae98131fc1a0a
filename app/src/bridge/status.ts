// The runtime status and the small wrappers over folder, picker and model
// commands.

import { invokeDesktopCommand, NATIVE_UNREADABLE } from './commands';
import { getDesktopAuthSession } from './session';
import { signInTicket, type SignInTicket } from './signInGeneration';

export interface ModelPackInfo {
  id: string;
  name: string;
  description: string;
  download_size_mb: number;
  min_memory_gib: number;
  included_workloads: string[];
  enabled: boolean;
  installed: boolean;
}

export interface VaultConfig {
  enabled: boolean;
  vault_root_path: string | null;
  watched_intake_path: string | null;
}

export interface DesktopRuntimeStatus {
  product_name?: string;
  version: string;
  build_number?: number;
  hardware: Record<string, unknown>;
  vault: VaultConfig;
  model_packs: ModelPackInfo[];
  sync_cursor: string | null;
  pending_outbox_count: number;
  local_item_count: number;
  intake?: { last_checked_at: string | null; saved: number; skipped: number; failed: number; blocked: number };
  [key: string]: unknown;
}

function fallbackPacks(): ModelPackInfo[] {
  return [
    {
      id: 'core_custodial',
      name: 'Core custodial pack',
      description:
        'Local everyday reading voice (Kokoro-82M), local media transcription, and instant semantic indexing.',
      download_size_mb: 720,
      min_memory_gib: 8,
      included_workloads: ['tts_everyday', 'transcribe_audio', 'embed_query', 'clean_pdf'],
      enabled: true,
      installed: false,
    },
    {
      id: 'deep_sensemaker',
      name: 'Deep sensemaker pack',
      description:
        'Instant local Strata structure previews, local entity extraction, and offline Ask over your kept Library.',
      download_size_mb: 2450,
      min_memory_gib: 16,
      included_workloads: ['strata_preview', 'entity_extractor', 'assistant_condense', 'offline_ask'],
      enabled: true,
      installed: false,
    },
  ];
}

export function desktopFallbackStatus(): DesktopRuntimeStatus {
  return {
    version: '0.1.0',
    hardware: {
      os_family: 'macos',
      arch: 'arm64',
      unified_memory_gib: 16,
      supports_apple_vision: true,
      supports_apple_foundation_models: true,
      recommended_pack_id: 'deep_sensemaker',
    },
    vault: { enabled: false, vault_root_path: null, watched_intake_path: null },
    model_packs: fallbackPacks(),
    sync_cursor: null,
    pending_outbox_count: 0,
    local_item_count: 0,
  };
}

export const DESKTOP_FALLBACK_STATUS: Readonly<DesktopRuntimeStatus> = Object.freeze(desktopFallbackStatus());

// Rejects with NATIVE_UNREADABLE for an answer that is not a status, and
// with a SignInChangedError once `under` (the work's sign-in) changed: the
// status tells of a person (their cursor, their count).
export async function getDesktopStatus(under?: SignInTicket): Promise<DesktopRuntimeStatus> {
  const status = await invokeDesktopCommand<unknown>('desktop_get_status', {}, { under });
  if (status === null) return desktopFallbackStatus();
  if (typeof status !== 'object' || Array.isArray(status)) throw new Error(NATIVE_UNREADABLE);
  return status as DesktopRuntimeStatus;
}

// `under`: the sign-in of the click; a choice made before a sign-out or
// another sign-in is not stored after it (a SignInChangedError).
export async function setDesktopVaultConfig(config: VaultConfig, under: SignInTicket = signInTicket()): Promise<VaultConfig> {
  const saved = await invokeDesktopCommand<unknown>(
    'desktop_set_vault_config',
    { config, userId: getDesktopAuthSession()?.user_id ?? null },
    { under },
  );
  if (saved === null) return config;
  if (typeof saved !== 'object' || Array.isArray(saved)) throw new Error(NATIVE_UNREADABLE);
  return saved as VaultConfig;
}

export async function pickDesktopFolder(title: string | null): Promise<string | null> {
  return invokeDesktopCommand<string>('desktop_pick_folder', { title: title ?? null });
}

export async function setDesktopModelPackState(
  packId: string,
  enabled: boolean,
  installed: boolean,
): Promise<ModelPackInfo[]> {
  const packs = await invokeDesktopCommand<ModelPackInfo[]>('desktop_set_model_pack_state', {
    packId,
    enabled,
    installed,
  });
  if (packs !== null) return packs;
  return fallbackPacks().map((pack) => (pack.id === packId ? { ...pack, enabled, installed } : pack));
}

export async function routeDesktopTask(request: Record<string, unknown>): Promise<unknown> {
  return invokeDesktopCommand('desktop_route_local_task', { request });
}
