// The analytics start step. The desktop build embeds no outside analytics:
// a remote script in the app origin could call every desktop command, the
// one that hands out the bearer token included. Nothing is loaded here.
export function initAnalytics(_options: { disableExternalDependencyLoading: boolean }): void {}
