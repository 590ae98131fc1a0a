// The user id of the page's desktop session, for commands that take one.
// The sign-in module registers the reader once it has loaded the session.

let reader: () => string | null = () => null;

export function setDesktopSessionUserReader(read: () => string | null): void {
  reader = read;
}

export function desktopSessionUserId(): string | null {
  return reader();
}
