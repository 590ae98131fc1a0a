// Window listeners of the bridge, installed once per page (sign-in work fills
// this in).
export function installDesktopBridgeListeners(): void {}
