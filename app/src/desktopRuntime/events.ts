// Names of the window events the page's desktop half dispatches and hears.

// From native code.
export const AUTH_CALLBACK_EVENT = 'corvenly:auth-callback';
export const UPDATE_STATUS_EVENT = 'corvenly:desktop-update-status';
export const STORE_STATUS_EVENT = 'corvenly:store-status';

// Dispatched by the page for itself.
export const AUTH_CHANGED_EVENT = 'corvenly:desktop-auth-changed';
export const SESSION_PERSISTENCE_EVENT = 'corvenly:desktop-session-persistence';
// Also from native code: a browser that failed after the start answered.
export const AUTH_ERROR_EVENT = 'corvenly:desktop-auth-error';
