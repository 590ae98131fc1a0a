// The media-ticket store: media path -> ticket, newest last.

export function peekMediaTicket(_urlOrPath: string): string | null {
  return null;
}
