// A command transport: (command name, argument object) -> promise of the
// command's JSON answer.
export type Invoke = (name: string, args: Record<string, unknown>) => Promise<unknown>;
