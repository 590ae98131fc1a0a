// The one fake of the command channel for page tests: an in-memory command
// table with a call log, installed as the shell's IPC global.

export type CommandHandler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export interface CommandCall {
  name: string;
  args: Record<string, unknown>;
}

// A handler for a command that never answers.
export const neverAnswers: CommandHandler = () => new Promise<never>(() => {});

// A handler that throws this rejects with the bare value, as native commands
// fail with a bare text.
export class Rejection {
  constructor(readonly value: unknown) {}
}

export class FakeDesktop {
  readonly calls: CommandCall[] = [];
  private readonly handlers = new Map<string, CommandHandler>();
  private readonly gates = new Map<string, Promise<void>>();

  // Answers `name` with `handler`'s value (or its thrown `Rejection`), or
  // with a fixed value.
  on(name: string, handler: CommandHandler): this;
  on(name: string, value: unknown): this;
  on(name: string, handler: unknown): this {
    this.handlers.set(name, typeof handler === 'function' ? (handler as CommandHandler) : () => handler);
    return this;
  }

  // Makes `name` reject with exactly `value` (for example a bare string).
  reject(name: string, value: unknown): this {
    return this.on(name, () => {
      throw new Rejection(value);
    });
  }

  // Holds the answers of `name` until the returned release is called: calls
  // made meanwhile are logged at once and run their handler after it, as a
  // native command still running would answer late.
  hold(name: string): () => void {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => {
      release = resolve;
    });
    this.gates.set(name, gate);
    return () => {
      if (this.gates.get(name) === gate) this.gates.delete(name);
      release();
    };
  }

  callsOf(name: string): Record<string, unknown>[] {
    return this.calls.filter((call) => call.name === name).map((call) => call.args);
  }

  readonly invoke = async (name: string, args: Record<string, unknown>): Promise<unknown> => {
    this.calls.push({ name, args });
    const gate = this.gates.get(name);
    if (gate) await gate;
    const handler = this.handlers.get(name);
    if (!handler) throw `unknown command ${name}`;
    try {
      return await handler(args);
    } catch (error) {
      if (error instanceof Rejection) throw error.value;
      throw error;
    }
  };

  // Installs the fake as the shell's IPC global (as the shell does before any
  // page script); `members` go onto window.corvenlyDesktop as the init script
  // or a host would put them.
  install(members: Record<string, unknown> = { isDesktop: true }): this {
    const target = window as unknown as Record<string, unknown>;
    target.__CORVENLY_IPC__ = { invoke: this.invoke };
    target.corvenlyDesktop = { ...members };
    return this;
  }
}

export function uninstallDesktop(): void {
  const target = window as unknown as Record<string, unknown>;
  delete target.__CORVENLY_IPC__;
  delete target.corvenlyDesktop;
}

// Answers "desktop_list_library_items" as the store does from `rows` (in
// the store's order, newest first): the space asked for, from `offset`,
// `limit` of them, and with "withTotal" an object that also counts them all.
export function storeRows(rows: unknown[] | ((args: Record<string, unknown>) => unknown[])): CommandHandler {
  return (args) => {
    const all = (typeof rows === 'function' ? rows(args) : rows) as Record<string, unknown>[];
    const space = args.spaceId ?? null;
    const inSpace = space === null ? all : all.filter((row) => row.space_id === space);
    const offset = typeof args.offset === 'number' ? args.offset : 0;
    const limit = typeof args.limit === 'number' ? args.limit : 100;
    const items = inSpace.slice(offset, offset + limit);
    return args.withTotal === true ? { items, total: inSpace.length } : items;
  };
}

// Answers "desktop_search_library_items" as the store does from `rows` (the
// rows found, best first): `limit` of them, and with "withMore" an object
// that also says whether more were found.
export function searchRows(rows: unknown[] | ((args: Record<string, unknown>) => unknown[])): CommandHandler {
  return (args) => {
    const all = typeof rows === 'function' ? rows(args) : rows;
    const limit = typeof args.limit === 'number' ? args.limit : 50;
    const items = all.slice(0, limit);
    return args.withMore === true ? { items, has_more: all.length > items.length } : items;
  };
}
