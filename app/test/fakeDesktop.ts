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

// --- The native side of the sign-in ---------------------------------------------
// Answers the sign-in commands (clear, set, verify, get) as the program
// does: every answer carries the generation and who is signed in
// ("sign_in_generation", "signed_in_user"), a failure that moved or may have
// moved them too (with "error"); nobody reads as signed in while a save that
// may have happened is unresolved; a read that finds another person than
// the one last told moves the generation; work sent under an older
// generation is refused where it takes effect. `restart()` is the next start
// on the same keyring and store.

export const NATIVE_SIGNED_OUT_SINCE = 'Signed out since this was sent; nothing was changed.';
export const KEYRING_SAVE_FAILED = 'Failed to store session in macOS Keychain';
export const KEYRING_READ_FAILED = 'Failed to read session from macOS Keychain';
export const KEYRING_DELETE_FAILED = 'Failed to delete session from macOS Keychain';
export const STORE_BUSY = 'database is locked';
export const UNFINISHED_SIGN_OUT = `Could not finish signing out (${KEYRING_DELETE_FAILED}). It will finish the next time Corvenly starts.`;

export interface KeptSession {
  token: string;
  user_id: string;
  [key: string]: unknown;
}

// How one call of a sign-in command goes.
export type NativeAnswer =
  | 'at once'
  // Nothing changed: a failure of the call's own (clear, set, get), or, for
  // verify, a generation moved past unseen (something signed out first).
  | 'refused'
  // The keyring call was stopped at its bound and may land yet (clear: the
  // delete; set: the save, which lands at `release()`).
  | 'may have happened'
  // Happens at once; the answer comes at `release()`.
  | 'no answer'
  // Happens, and answers, at `release()`; reads wait for it meanwhile.
  | 'late'
  // Answers at once; at `release()` the keyring holds another person (a
  // save of theirs that landed late).
  | 'another person later';

// What the store took for a person.
export interface NativeWrite {
  name: string;
  args: Record<string, unknown>;
  // Who read as signed in when it was taken (null: nobody).
  signedIn: string | null;
  // It carried the generation it was sent under.
  checked: boolean;
}

interface Kept {
  keyring: KeptSession | null;
  // The person of the store's session copy.
  copy: string | null;
  // Whose rows the store holds.
  rows: Set<string>;
  // A sign-out's keyring delete, and a switch's rows step, due at the next start.
  keychainDue: boolean;
  rowsDue: boolean;
}

export class NativeSignIn {
  generation = 1;
  // Who the answers last told (undefined: nothing told yet this run).
  private told: string | null | undefined = undefined;
  private unresolved = false;
  private readonly kept: Kept;
  readonly writes: NativeWrite[] = [];
  // Another person whose save lands late, for 'another person later'.
  other: KeptSession = { token: 'tok-c', user_id: 'carol', email: null, name: 'Carol', picture: null };
  private readonly modes = new Map<string, NativeAnswer>();
  private readonly pending: (() => void)[] = [];
  private locked: Promise<void> | null = null;

  constructor(
    readonly desktop: FakeDesktop = new FakeDesktop(),
    signedIn: KeptSession | null = null,
    kept?: Kept,
  ) {
    this.kept = kept ?? { keyring: null, copy: null, rows: new Set(), keychainDue: false, rowsDue: false };
    if (!kept && signedIn) {
      this.kept.keyring = { ...signedIn };
      this.kept.copy = signedIn.user_id;
      this.kept.rows.add(signedIn.user_id);
    }
    this.start();
    desktop.on('desktop_auth_get_session', () => this.get());
    desktop.on('desktop_auth_set_session', (args) => this.set(args));
    desktop.on('desktop_auth_clear_session', () => this.clear());
    desktop.on('desktop_auth_verify_deep_link', (args) => this.verify(args));
    desktop.on('desktop_auth_start_pkce', (args) => {
      this.check(args);
      return { authorize_url: 'https://sso.example.test/authorize', state: 's', code_challenge: 'c', redirect_uri: 'corvenly://auth-callback', opened_system_browser: true };
    });
  }

  // The next call of `name` goes as `answer` (then at once again).
  next(name: string, answer: NativeAnswer): this {
    this.modes.set(name, answer);
    return this;
  }

  // Lets what waits for the page's bound happen and answer.
  release(): void {
    for (const run of this.pending.splice(0)) run();
  }

  // A command for a person: refused when sent under an older generation;
  // what it writes is noted with who read as signed in then.
  personCommand(name: string, answer: (args: Record<string, unknown>) => unknown, write = false): this {
    this.desktop.on(name, (args) => {
      this.check(args);
      if (write) {
        this.writes.push({ name, args, signedIn: this.signedIn(), checked: typeof args.signInGeneration === 'number' });
        if (typeof args.userId === 'string' && args.userId !== '') this.kept.rows.add(args.userId);
      }
      return answer(args);
    });
    return this;
  }

  // Who the native side holds as signed in: whom its answers last told
  // (nobody while withheld).
  signedIn(): string | null {
    return this.withheld() ? null : (this.told ?? null);
  }

  // Who a read would find now, without telling it.
  wouldRead(): string | null {
    return this.withheld() ? null : (this.reading().session?.user_id ?? null);
  }

  // A read now finds no session where the store was signed in for someone
  // the keyring no longer holds.
  keyringKept(): boolean {
    return this.withheld() || this.reading().keyringKept;
  }

  keyring(): KeptSession | null {
    return this.kept.keyring;
  }

  rows(): string[] {
    return [...this.kept.rows].sort();
  }

  // The next start on the same keyring and store.
  restart(desktop: FakeDesktop = new FakeDesktop()): NativeSignIn {
    this.release();
    const kept: Kept = { ...this.kept, keyring: this.kept.keyring && { ...this.kept.keyring }, rows: new Set(this.kept.rows) };
    const next = new NativeSignIn(desktop, null, kept);
    next.other = this.other;
    return next;
  }

  // The start finishes what a sign-out or a switch left: the keyring item,
  // and every row that is not the keyring person's.
  private start(): void {
    const kept = this.kept;
    if (kept.keychainDue) {
      kept.keyring = null;
      kept.keychainDue = false;
    }
    if (kept.rowsDue) {
      const person = kept.keyring?.user_id ?? null;
      for (const owner of [...kept.rows]) if (owner !== person) kept.rows.delete(owner);
      kept.copy = person;
      kept.rowsDue = false;
    }
  }

  private withheld(): boolean {
    return this.unresolved || this.kept.keychainDue || this.kept.rowsDue;
  }

  // The keyring's person, unless the store was signed in for someone else.
  private reading(): { session: KeptSession | null; keyringKept: boolean } {
    const { keyring, copy } = this.kept;
    if (keyring && (copy === null || copy === keyring.user_id)) return { session: keyring, keyringKept: true };
    return { session: null, keyringKept: copy === null };
  }

  private members(extra: Record<string, unknown> = {}): Record<string, unknown> {
    const person = this.withheld() ? null : (this.told ?? null);
    return { ...extra, sign_in_generation: this.generation, signed_in_user: person };
  }

  private tell(person: string | null): void {
    if (this.told !== undefined && this.told !== person) this.generation += 1;
    this.told = person;
  }

  private check(args: Record<string, unknown>): void {
    if (typeof args.signInGeneration === 'number' && args.signInGeneration !== this.generation) {
      throw new Rejection(NATIVE_SIGNED_OUT_SINCE);
    }
  }

  private take(name: string): NativeAnswer {
    const answer = this.modes.get(name) ?? 'at once';
    this.modes.delete(name);
    return answer;
  }

  // Runs `effect` and answers it as `answer` says.
  private answer(answer: NativeAnswer, effect: () => unknown): Promise<unknown> | unknown {
    if (answer === 'late') {
      let done!: () => void;
      this.locked = new Promise<void>((resolve) => (done = resolve));
      return new Promise((resolve, reject) => {
        this.pending.push(() => {
          this.locked = null;
          done();
          try {
            resolve(effect());
          } catch (error) {
            reject(error instanceof Rejection ? error.value : error);
          }
        });
      });
    }
    const value = effect();
    if (answer === 'another person later') this.pending.push(() => (this.kept.keyring = { ...this.other }));
    if (answer !== 'no answer') return value;
    return new Promise((resolve) => this.pending.push(() => resolve(value)));
  }

  // Someone else signed out first, unseen by the page.
  private signOutUnseen(): void {
    this.generation += 1;
    this.told = null;
    this.kept.keyring = null;
    this.kept.copy = null;
    this.kept.rows.clear();
  }

  private async get(): Promise<unknown> {
    const answer = this.take('desktop_auth_get_session');
    if (this.locked && answer !== 'late') await this.locked;
    if (answer === 'refused') throw new Rejection(KEYRING_READ_FAILED);
    return this.answer(answer, () => {
      if (this.withheld()) return this.members();
      const read = this.reading();
      this.tell(read.session?.user_id ?? null);
      const extra = read.session ? { ...read.session } : read.keyringKept ? {} : { keyring_kept: false };
      return this.members(extra);
    });
  }

  private set(args: Record<string, unknown>): unknown {
    const answer = this.take('desktop_auth_set_session');
    const session = args.session as KeptSession;
    return this.answer(answer, () => {
      this.check(args);
      if (answer === 'refused') throw new Rejection(KEYRING_SAVE_FAILED);
      const samePerson = !this.withheld() && this.told === session.user_id;
      const switching = !samePerson && [...this.kept.rows, this.kept.copy].some((p) => p !== null && p !== session.user_id);
      if (answer === 'may have happened') {
        if (samePerson) throw new Rejection(KEYRING_SAVE_FAILED);
        this.unresolved = true;
        if (switching) {
          this.generation += 1;
          this.told = null;
          this.kept.rows.clear();
          this.kept.copy = null;
          this.kept.rowsDue = true;
        }
        this.pending.push(() => (this.kept.keyring = { ...session }));
        return { error: KEYRING_SAVE_FAILED, ...this.members() };
      }
      if (switching) this.kept.rows.clear();
      this.kept.keyring = { ...session };
      this.kept.copy = session.user_id;
      this.unresolved = false;
      // The keyring item is theirs now: what a sign-out left of it is done.
      this.kept.keychainDue = false;
      this.kept.rowsDue = false;
      if (!samePerson) this.generation += 1;
      this.told = session.user_id;
      return this.members({ ...session });
    });
  }

  private clear(): unknown {
    const answer = this.take('desktop_auth_clear_session');
    return this.answer(answer, () => {
      if (answer === 'refused') throw new Rejection(STORE_BUSY);
      this.generation += 1;
      this.told = null;
      this.unresolved = false;
      this.kept.rows.clear();
      this.kept.copy = null;
      this.kept.rowsDue = false;
      if (answer === 'may have happened') {
        this.kept.keychainDue = true;
        return { error: UNFINISHED_SIGN_OUT, ...this.members() };
      }
      this.kept.keyring = null;
      return this.members();
    });
  }

  private verify(args: Record<string, unknown>): unknown {
    const answer = this.take('desktop_auth_verify_deep_link');
    if (answer === 'refused') this.signOutUnseen();
    return this.answer(answer, () => {
      this.check(args);
      return this.members({ code: 'the-code', code_verifier: 'the-verifier', redirect_uri: 'corvenly://auth-callback' });
    });
  }
}
