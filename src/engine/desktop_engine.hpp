#pragma once
// DesktopEngine: the one application-state object. It owns the store and the
// little state that lives only in memory, each behind its own lock, and
// answers every request of the commands, the update service and the
// watched-folder pass. Every method is synchronous, may run on any thread and
// returns its value or an error text; none throws.
//
// Locks: `store`, `pending_pkce`, `update_status`, `vault_lock` and
// `session_lock` are Poisonable: a holder that fails inside marks it for the
// life of the process, and a method that meets a marked lock fails with
// kPoisonedLock ("poisoned lock: another task failed inside") unless its
// line says it carries on. Order where two are held: session_lock before
// store, vault_lock before store, pending_pkce before store, vault_lock
// before pending_pkce (a sign-out, a switch and a sign-in hold
// session_lock, never vault_lock); update_status is never held together
// with store; nothing takes session_lock, vault_lock or pending_pkce while
// holding store; what the person is told of the store (a lock of its own)
// is taken last, under any of these or alone, and no engine lock under it.
//
// The person's folders: every step on them runs on the folder's worker
// (files::FolderWorker), within a bound past which the call answers and the
// step goes on alone; no lock a sign-in change needs is held while one
// waits on the file system.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/authorize.hpp"
#include "auth/callback.hpp"
#include "auth/keychain.hpp"
#include "auth/session.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/poisonable.hpp"
#include "common/result.hpp"
#include "db/library_item.hpp"
#include "db/local_database.hpp"
#include "db/records.hpp"
#include "engine/locked.hpp"
#include "engine/neighbour_records.hpp"
#include "engine/runtime_status.hpp"
#include "engine/sign_out_mark.hpp"
#include "engine/step_reader.hpp"
#include "intake/intake_io.hpp"
#include "intake/summary.hpp"
#include "models/hardware.hpp"
#include "models/packs.hpp"
#include "models/routing.hpp"
#include "sync/changes_feed.hpp"
#include "update_service/status.hpp"
#include "common/file_seam.hpp"
#include "common/folder_worker.hpp"
#include "vault/markdown_folder.hpp"
#include "vault/records.hpp"

namespace corvenly::engine {

// The keychain item of the release program: secret-tool with the bundle
// identifier as its service.
auth::Keychain& system_session_keychain();

// What the engine takes from outside besides the store; the defaults are the
// real ones. Whatever the pointers name must outlive the engine.
struct EngineEnvironment {
  // The host profile; detected once with models::detect_host_hardware() when
  // absent.
  std::optional<models::HardwareProfile> hardware;
  // Random bytes of the installation id. A failure is an error.
  crypto::RandomSource* random = &crypto::SystemRandom::instance();
  // The current time, for the operations that stamp what they write.
  const Clock* clock = &SystemClock::instance();
  // Where the file engine keeps the session (new_in_memory's never uses it;
  // a store in memory in place of the file only deletes its item at a
  // sign-out).
  auth::Keychain* keychain = &system_session_keychain();
  // Starts the system browser on the authorize URL.
  auth::UrlOpener* url_opener = &auth::system_url_opener();
  // The file seam of the Markdown folder's work (the watched folder's pass
  // gets its own through its upload client).
  files::FileSeam* files = &files::SystemFileSeam::instance();
  // The file seam of what is beside the store file: the sign-out mark, a
  // damaged store's set-aside and the removal of set-aside copies.
  files::FileSeam* mark_files = &files::SystemFileSeam::instance();
  // A web view keeps the person's data too: clearing it is a step of every
  // sign-out, which the shell does and tells (web_view_data_cleared()).
  bool web_view = false;
  // How long a step on one of the person's folders may go unanswered.
  std::chrono::milliseconds folder_stall = files::kFolderStall;
  // The whole folder step of a sign-in change (a sign-out, a switch, a
  // sign-in over an unfinished sign-out, a start's resume); past it the
  // copies wait, recorded, for their folder to answer.
  std::chrono::milliseconds folder_step_bound = std::chrono::seconds(3);
};

// A step on the Markdown folder that did not answer within its bound.
inline constexpr std::string_view kMarkdownFolderNotAnswering =
    "Your Markdown folder did not answer in time. Try again once it answers.";

// The sign-in generation: it moves at every change of who is signed in (the
// rows step of a sign-out, a sign-in of someone not signed in before, an
// account switch), always under the store lock and inside session_lock, and
// never for the same person's new token. The page learns it from the
// session commands' answers ("sign_in_generation") and sends back, with
// every command that reads or writes for a person, the one it began that
// work under; what was begun under an earlier one is for someone who is no
// longer signed in, and is refused at the moment of its effect (a write, an
// upload, a session save, a read's answer) with kSignedOutSince.
using SessionGeneration = std::uint64_t;
inline constexpr std::string_view kSignedOutSince =
    "Signed out since this was sent; nothing was changed.";
// The members every sign-in command's answer carries: the generation and
// who is signed in ("signed_in_user": a user id, or null for nobody), read
// together. An answer that moved, or may have moved, who is signed in
// carries them also when it failed ("error": its text).
inline constexpr std::string_view kSignInGenerationKey = "sign_in_generation";
inline constexpr std::string_view kSignedInUserKey = "signed_in_user";
inline constexpr std::string_view kSignInErrorKey = "error";
// In a session read that finds nobody: false when the store was signed in
// for someone the keyring no longer holds (their item went, or another
// person's took its place).
inline constexpr std::string_view kKeyringKeptKey = "keyring_kept";

// Who is signed in as the native side last told it, with the generation.
struct SignInState {
  SessionGeneration generation = 0;
  std::optional<std::string> person;  // none: nobody
  // Nobody reads as signed in for now (a sign-out or switch under way, a
  // save that may have happened): `person` is none then.
  bool withheld = false;
  bool operator==(const SignInState&) const = default;
};

// A session read, and the state it leaves.
struct SessionAnswer {
  std::optional<auth::DesktopAuthSession> session;
  SignInState state;
  // See kKeyringKeptKey.
  bool keyring_kept = true;
};

// A sign-out whose keychain delete was stopped before it answered (at its
// bound, by the way out): it may have happened, so the mark keeps it for
// the next start to make again, and the rest of the sign-out is done;
// nobody reads as signed in meanwhile. "{}": the delete's text.
inline constexpr std::string_view kSignOutFinishesAtNextStart =
    "Could not finish signing out ({}). It will finish the next time Corvenly starts.";
std::string sign_out_finishes_at_next_start(std::string_view reason);

// How the store of an engine made by DesktopEngine::open_in_background came
// to be; told once, on the thread that opened it.
struct StoreOpening {
  enum class Kind {
    File,      // the store file; `rebuild` says what became of an older one
    InMemory,  // the file failed with `error`: a fresh store in memory
    Failed,    // the in-memory store failed too, with `error`
    Stopped,   // stop_opening() came first
  };
  Kind kind = Kind::File;
  db::RebuildOutcome rebuild;
  std::string error;
  // File: what the store's file is now, from the open and from what its use
  // met since (told again each time this changes): Full, the disk has no
  // room for anything new; ReadOnly, the file cannot be written; Damaged,
  // damaged and still in use, as `kept` says why.
  db::StoreFault fault = db::StoreFault::None;
  // Damaged: why it was not set aside.
  db::KeptDamaged kept;
  // File: a damaged file was set aside under this name beside the store,
  // and a fresh store took its place; `rows_unread`: none of the device's
  // own rows (settings, folder choices, the folders' records) could be read
  // from it.
  std::optional<std::filesystem::path> set_aside;
  bool rows_unread = false;
  // What was set aside was a link at the store's name, leading here (left
  // as it is, also at a sign-out).
  std::optional<std::filesystem::path> link_target;
  // Some of the watched folder's records were lost with it: the next pass
  // takes the files it finds as added.
  bool intake_records_lost = false;
  // The copies set aside were removed since (a sign-out's step).
  bool set_aside_gone = false;
};

class DesktopEngine {
 public:
  // --- Construction ------------------------------------------------------
  // The engine on the store file (the shell passes the support folder joined
  // with "corvenly_local.sqlite3"); use_keychain true. The update status is
  // idle with the stored preferences (stable/auto-download on when absent or
  // unreadable). Fails only with the store's text when it cannot be opened.
  static Result<std::unique_ptr<DesktopEngine>> new_file(const std::filesystem::path& path,
                                                         EngineEnvironment environment = {});
  // The same on a fresh in-memory store; preferences not read (stable,
  // auto-download on); use_keychain false.
  static Result<std::unique_ptr<DesktopEngine>> new_in_memory(EngineEnvironment environment = {});
  // The engine at once, its store opened on a thread of its own: the file
  // as new_file opens it (an older store rebuilt, `rebuild_progress` told
  // after each step), else a fresh store in memory as new_in_memory (the
  // keychain then only deleted from at a sign-out, the file's mark made for
  // its next start). Until then every method that needs the store, or
  // what is read from it (the keychain choice, the update status's stored
  // preferences), waits for it; the others answer at once. `opened` runs
  // on that thread when the store is there (before wait_until_open()
  // returns), or when neither store could be opened or the open was
  // stopped: the store lock is then poisoned, and every call that needs it
  // fails with kPoisonedLock. A file that is not whole opens as
  // db::LocalDatabase::open_at_start says (a damaged one set aside, a full
  // disk's log index in memory). `opened` runs again, on the thread of the
  // call that met it, whenever what the person is told of the store changes
  // (StoreOpening::fault, set_aside): a write that met a full disk or a file
  // that cannot be written, one that succeeds again, damage met by any call
  // on the store (a read, the sync, a sign-out's or switch's clear, the
  // compaction: the file set aside then, and a fresh store in its place; or,
  // when it cannot be, the damage and why), the copies set aside removed by
  // a sign-out.
  static std::unique_ptr<DesktopEngine> open_in_background(
      const std::filesystem::path& path, std::function<void(const StoreOpening&)> opened,
      EngineEnvironment environment = {}, std::function<void(std::uint64_t)> rebuild_progress = {});
  // Any thread but the opening one: ends an open still under way (a rebuild
  // stops and leaves the store file as it was) and waits for its thread,
  // for the whole of its work after the open too; with `bound`, at most
  // that long (the way out: a folder on a hung mount, or a keyring that
  // does not answer, must not keep the program from ending). True once the
  // thread has ended; false past the bound, and whoever owns the engine
  // then keeps it until the process ends (its destructor would wait).
  // Idempotent.
  bool stop_opening(std::optional<std::chrono::milliseconds> bound = std::nullopt);
  // True once stop_opening() was called.
  bool opening_stopped() const { return stop_opening_.load(); }
  // Returns once the store is open (or its open has ended without one).
  void wait_until_open() { opened_.wait(); }
  // True once wait_until_open() would return at once.
  bool store_open_now() const { return opened_.try_wait(); }
  // stop_opening() without a bound: the opening thread uses the engine.
  ~DesktopEngine();

  DesktopEngine(const DesktopEngine&) = delete;
  DesktopEngine& operator=(const DesktopEngine&) = delete;

  // --- Fields, in this order ----------------------------------------------
  // The store lock: every use of the connection happens while holding it.
  // The watched-folder pass locks it itself around each record read/write.
  Poisonable<db::LocalDatabase> store;
  // Detected once at construction; read without a lock.
  const models::HardwareProfile hardware;
  // The sign-in attempt waiting for its callback; starts empty.
  Poisonable<std::optional<PkceAuthAttempt>> pending_pkce;
  // The live update status shown to the page; never persisted.
  Poisonable<update_service::DesktopUpdateStatus> update_status;
  // Serialises the Markdown-folder work of the commands, the folder
  // choices and the start (the ledger read, the folder's job within its
  // bound, the ledger written); never taken by a sign-in change.
  WorkLock vault_lock;
  // Serialises sign-ins, sign-outs and a start's resume of a sign-out, so
  // the steps of one never interleave with another's under the one mark.
  WorkLock session_lock;
  // True for the engine on the store file, false for the in-memory one.
  // Settled when the store is open: read it only after wait_until_open().
  bool use_keychain;
  // A watched-folder pass is running: set by one seq_cst exchange, cleared on
  // every way out by the pass that set it.
  std::atomic<bool> intake_running{false};

  // Under the store lock (nothing when poisoned): gives the store's page
  // cache back to the allocator, as after the page's boot reads; it refills
  // as the store is read again.
  void release_cache_memory();
  // Under the store lock (nothing when poisoned, or while the store is still
  // being opened): folds the write-ahead log back into the store file, as on
  // the way out of the program; and writes once more the list of a
  // sign-out's waiting steps, when it could not be kept in its file. First,
  // when no Markdown-folder work is under way, the bookkeeping of folder
  // jobs given up that ended since is recorded.
  void checkpoint_store();
  // Any thread, no lock.
  SessionGeneration session_generation() const { return session_generation_.load(); }
  // How many calls wait for the store lock now (tests: a search waiting
  // while an apply holds it).
  std::size_t waiting_for_store() const { return waiting_for_store_.load(); }
  // The person's folders' jobs given up and still running, and the folders'
  // workers kept (tests: a job that ends late, threads that stay flat).
  std::size_t folder_jobs_given_up() const { return markdown_workers_.stuck() + watched_workers_->stuck(); }
  std::size_t folder_workers() const { return markdown_workers_.size() + watched_workers_->size(); }

  // --- Effective user and runtime status ---------------------------------
  // The requested id trimmed, when not empty and not exactly "local-user"
  // (no lock). Otherwise, under a short hold of the store lock (beside a
  // long step of an apply, as a search), the stored
  // "auth_session" user_id as stored when it is not blank; else
  // "local-user". Never fails: a poisoned lock, a store error or an
  // unreadable session all give "local-user"; so does an unfinished
  // sign-out.
  std::string resolve_effective_user_id(const std::optional<std::string>& requested);
  // Under one hold of the store lock: vault config, model packs, the user's
  // cursor, pending outbox count, item count, last intake pass. The first
  // failing read's text is the result (poisoned: kPoisonedLock). Writes
  // nothing. With `sent_under`, refused in that hold (kSignedOutSince) once
  // the sign-in moved on: the cursor and counts are another person's.
  Result<DesktopRuntimeStatus> get_status(std::string_view user_id,
                                          std::optional<SessionGeneration> sent_under = std::nullopt);

  // --- Changes feed --------------------------------------------------------
  // Plan and apply the page (poisoned: kPoisonedLock), each step of a
  // sync::SyncApply under its own hold of the store lock, so searches and
  // lists answer between its batches (and a search during a long step on
  // the side, see StepReader); the cursor row moves last. The first
  // failure's text is returned and earlier steps stay done. `now` is stored
  // as the cursor row's updated_at unchanged. With `sent_under`, a sign-out
  // or account switch since then (checked in every hold) refuses the rest of
  // the page with kSignedOutSince. Damage met sets the store aside; a full
  // disk or a file that cannot be written is told (see open_in_background).
  Result<sync::SyncCommitReport> apply_changes_and_hydrate(
      std::string_view user_id, const sync::ChangesFeedPage& page,
      const std::vector<db::LocalLibraryItem>& hydrated_items, std::string_view now,
      std::optional<SessionGeneration> sent_under = std::nullopt,
      sync::ItemSource source = sync::ItemSource::Feed);

  // --- Library mirror and response cache ---------------------------------
  // Each: the store lock for one store call (poisoned: kPoisonedLock), the
  // arguments passed unchanged (the store clamps limits), a store error as
  // its text. The user id is an effective one; nothing resolves it again.
  // The mirror reads (item, list, search, ids, fingerprints) answer as an
  // empty mirror while a sign-out's or switch's rows are still to go.
  // With `sent_under`, a read whose sign-in has changed by the time it has
  // read (a sign-out or an account switch since it was sent, also one while
  // it waited for the store) is dropped with kSignedOutSince. Damage met
  // sets the store aside (see open_in_background), the call failing with
  // SQLite's text.
  // None when the user has no item with that id.
  Result<std::optional<db::LocalLibraryItem>> get_library_item(
      std::string_view user_id, std::string_view item_id,
      std::optional<SessionGeneration> sent_under = std::nullopt);
  // Newest saved first; limit clamped by the store to 1..5000.
  Result<std::vector<db::LocalLibraryItem>> list_library_items(
      std::string_view user_id, const std::optional<std::string>& space_id, std::uint64_t limit,
      std::optional<SessionGeneration> sent_under = std::nullopt);
  // The same list from `offset` on, with how many items it has in all (in
  // the space, with one), read in one hold.
  Result<LibraryPage> list_library_page(std::string_view user_id, const std::optional<std::string>& space_id,
                                        std::uint64_t offset, std::uint64_t limit,
                                        std::optional<SessionGeneration> sent_under = std::nullopt);
  // Full-text rank; limit 1..200; a blank query lists; an FTS5 syntax error
  // is SQLite's text. While a step of an apply holds the store for long, it
  // answers what is committed, on the side (StepReader).
  Result<std::vector<db::LocalLibraryItem>> search_library_items(
      std::string_view user_id, std::string_view query, std::uint64_t limit,
      std::optional<SessionGeneration> sent_under = std::nullopt);
  // The same, and whether more items match than it answers.
  Result<db::LocalDatabase::SearchPage> search_library_page(
      std::string_view user_id, std::string_view query, std::uint64_t limit,
      std::optional<SessionGeneration> sent_under = std::nullopt);
  // Every id of the user's items, ascending.
  Result<std::vector<std::string>> list_local_item_ids(std::string_view user_id,
                                                       std::optional<SessionGeneration> sent_under = std::nullopt);
  // The ids whose custody state is "kept", ascending.
  Result<std::vector<std::string>> list_kept_item_ids(std::string_view user_id,
                                                      std::optional<SessionGeneration> sent_under = std::nullopt);
  // One per item of the user, by id.
  Result<std::vector<MirrorFingerprint>> mirror_fingerprints(
      std::string_view user_id, std::optional<SessionGeneration> sent_under = std::nullopt);
  // The user's answers, newest first; limit 1..2500. Each answer is kept
  // for the person it was read for, and only theirs are given: while a
  // sign-out is unfinished nobody's (none). With `sent_under`, dropped as
  // the mirror reads are.
  Result<std::vector<db::LocalApiCacheEntry>> get_all_api_cache(
      std::string_view user_id, std::uint64_t limit, std::optional<SessionGeneration> sent_under = std::nullopt);
  // Upsert by key, for the user (one person's answer per key); the body is
  // stored as given, never parsed. With `sent_under`, refused as the apply
  // is.
  Result<void> put_api_cache(std::string_view user_id, std::string_view cache_key, std::string_view body_json,
                             std::int64_t updated_at_ms,
                             std::optional<SessionGeneration> sent_under = std::nullopt);
  // Deletes the user's keys LIKE prefix || '%' (no ESCAPE: "%" and "_"
  // are wildcards, ASCII case folded, "" empties the user's cache); the
  // count deleted. With `sent_under`, refused as the cache write is.
  Result<std::uint64_t> delete_api_cache_prefix(std::string_view user_id, std::string_view prefix,
                                                std::optional<SessionGeneration> sent_under = std::nullopt);

  // --- Update, model-pack and installation settings ----------------------
  // A copy of the live status; update_status lock only (poisoned:
  // kPoisonedLock).
  Result<update_service::DesktopUpdateStatus> get_update_status();
  // Replaces the live status and answers a copy; update_status lock only;
  // poisoned: kPoisonedLock and nothing changes.
  Result<update_service::DesktopUpdateStatus> set_update_status(
      const update_service::DesktopUpdateStatus& status);
  // "update_preferences" under the store lock (absent: stable, auto on); a
  // store or JSON error, or a poisoned lock, is an error.
  Result<update_service::DesktopUpdatePreferences> get_update_preferences();
  // Stores the preferences under the store lock (poisoned or a failed write:
  // the error, status untouched); then, store lock released, copies them into
  // the live status, skipped without error when update_status is poisoned.
  Result<update_service::DesktopUpdatePreferences> set_update_preferences(
      const update_service::DesktopUpdatePreferences& preferences);
  // Stores the message as a JSON string under "update_install_error" (store
  // lock; poisoned: kPoisonedLock).
  Result<void> record_update_install_error(std::string_view message);
  // Once per run: reads and deletes "update_install_error" under the store
  // lock, then (store lock released) turns the live status to "error" with
  // that message and answers it. Never fails: a poisoned lock, a store error,
  // an absent or unreadable value give none.
  std::optional<std::string> restore_update_install_error();
  // Sets both flags on every pack with that id (byte for byte) and stores the
  // whole list under "model_packs", also when none matched; the list. Store
  // lock (poisoned: kPoisonedLock); a read or write error is its text.
  Result<std::vector<models::ModelPackInfo>> set_model_pack_state(std::string_view pack_id,
                                                                   bool enabled, bool installed);
  // models::route_task with the hardware and whether "deep_sensemaker" is
  // enabled and installed; under the store lock (poisoned: kPoisonedLock);
  // an unreadable pack list is its error. Stores nothing.
  Result<models::TaskRoutingDecision> route_workload(const models::LocalTaskRequest& request);
  // SHA-256 (64 lower-case hex digits) of the stored "installation_id" text;
  // a missing, non-string or blank id is replaced first by 32 random bytes
  // in hex. Store lock for the whole call (poisoned: kPoisonedLock); a store
  // error or a random-source failure is an error and no hash is answered.
  Result<std::string> installation_hash();

  // --- Sign-in ------------------------------------------------------------
  // Keychain mode (use_keychain): the whole session in the keychain and a
  // copy with an empty token as "auth_session"; settings mode: the whole
  // session as "auth_session". Tokens, codes and verifiers are never logged.
  //
  // A new attempt replaces the one in memory (pending_pkce lock), then is
  // stored as "pending_pkce" (store lock, taken after pending_pkce is
  // released; poisoned or failed: memory only). The browser opens when asked.
  // Errors: the random source's or the authorize URL's (nothing held then),
  // kPoisonedLock on pending_pkce, the browser's (the attempt stays pending).
  // With `sent_under` (the generation of the click), a sign-in change since
  // then refuses it under pending_pkce, where a sign-out drops the attempt
  // (kSignedOutSince): nothing is held or opened.
  // A browser that fails after the call answered is told to
  // `browser_failed` (auth::UrlOpener), on the opener's thread.
  Result<auth::StartPkceResponse> start_pkce_auth(std::string_view provider_domain,
                                                  std::string_view client_id,
                                                  std::string_view api_origin,
                                                  const std::optional<std::string>& connection,
                                                  const std::optional<std::string>& screen_hint,
                                                  std::int64_t now_ms, bool open_browser,
                                                  std::optional<SessionGeneration> sent_under = std::nullopt,
                                                  auth::LateFailure browser_failed = {});
  // Checks the callback against the attempt in memory, else the one stored
  // as "pending_pkce" (pending_pkce held throughout, store taken inside it;
  // none from the moment a sign-out's mark is made, or a switch's, until
  // its person's part is done: the attempt went with the mark). With
  // `sent_under`, a sign-in change since then refuses it (kSignedOutSince).
  // Success forgets the attempt in both places and answers the state it
  // was checked against (the generation the sign-in's set_auth_session
  // carries, and who is signed in); a refusal keeps both.
  // Errors: the callback check's texts; kPoisonedLock on pending_pkce.
  struct VerifiedCallback {
    auth::VerifiedPkceExchangePayload payload;
    SignInState state;
  };
  Result<VerifiedCallback> verify_deep_link_callback(std::string_view callback_url, std::int64_t now_ms,
                                                     std::optional<SessionGeneration> sent_under = std::nullopt);
  // None when signed out, while a sign-out's or switch's keychain item or
  // rows are still to go, or when the token is blank. Keychain mode: the keychain copy (tool run outside any lock),
  // its missing email, name and picture taken from the stored copy of the
  // same user_id; a keychain that could not be read (locked, the tool failed
  // or passed its deadline) is its error, an item that is no session none.
  // While the store is still being opened, the keychain copy alone, at once.
  // Settings mode: store lock (kPoisonedLock), store and JSON errors.
  // Keychain mode, a keyring that holds another person than the one the
  // store was signed in for (its stored copy): none (a save that landed
  // after its caller gave up, or another program's).
  // Waits for a sign-in or sign-out under way (session_lock), but for one
  // that withholds the session already (none, at once).
  Result<std::optional<auth::DesktopAuthSession>> get_auth_session() {
    auto answer = CORVENLY_TRY(read_session());
    return std::move(answer.session);
  }
  // The same with the state it leaves: a read that finds another person
  // than the one last told (nobody included) moves the generation first,
  // in the store hold that reads the copy.
  Result<SessionAnswer> read_session();
  // The generation and who was last told, read together under the store
  // lock (the generation alone when it is poisoned or not open yet).
  SignInState sign_in_state();
  // "Session token and user_id are required" for a blank token or user_id,
  // "Session token must be one line of text" for one with CR, LF or NUL (no
  // request header could carry it); nothing written. Holds session_lock. An
  // unfinished sign-out's person's steps are finished first (the store
  // lock): the rows and the Markdown folder's records (an error ends the
  // call with the mark kept), its copies within folder_step_bound; its
  // compaction is tried and may stay due.
  // A keychain save stopped before it answered may land yet: nobody reads
  // as signed in for the rest of the run, a switch's previous person's rows
  // go now, their rows step staying due for the next start (which clears
  // the rows before anyone reads them, and signs in whoever the keyring
  // holds then), and the rest of the previous person's part goes as at a
  // sign-out. A later sign-in in the run settles it.
  // Then one order, which either holds or changes nothing:
  //   1. another user or foreign mirror data makes this an account switch:
  //      marked (make_switch(); its error ends the call, nothing changed);
  //   2. keychain mode reads what the keychain holds (but for the same
  //      person), then saves to it: a failed read ends the call (the mark
  //      taken back), and so does a failed save, its mark taken back but for
  //      a switch's save stopped before it answered (its bound, the way
  //      out, a signal), which may land yet: the previous person's part
  //      then goes as after a save (steps 3's reset without the copy, and
  //      4), and whoever the keychain holds is signed in. The token is never
  //      stored elsewhere instead;
  //   3. store lock (kPoisonedLock): the copy as "auth_session" (keychain
  //      mode: without the token); for a switch in the one transaction of
  //      the session reset (a new session generation, the attempt dropped).
  //      A failure is the error, after the keychain holds again what it held
  //      (for the same person signed in before, a failed copy is no error:
  //      the new token holds);
  //   4. a switch leaves the Markdown folder as a sign-out does and
  //      compacts the store (best effort); the mark then keeps only what
  //      still waits, and no longer signs anyone out.
  // A kill at any point leaves the previous person signed in, or the new
  // one, and the start that finds the mark clears the rows before anyone
  // reads them. Answers the session given. Someone not signed in before
  // (a sign-in or a switch) moves the sign-in generation on, in the hold
  // that writes the copy; the same person's new token does not.
  // With `sent_under` (the generation the callback was verified under, or
  // a token refresh's request was sent under), a sign-in change since then
  // refuses the call before anything is saved, under session_lock
  // (kSignedOutSince): a sign-out or another sign-in ended this one.
  Result<auth::DesktopAuthSession> set_auth_session(const auth::DesktopAuthSession& session,
                                                    std::optional<SessionGeneration> sent_under = std::nullopt);
  // Signs out, holding session_lock throughout (a poisoned one too), in an
  // order that a kill at any step leaves either signed in with everything,
  // or signed out with the rest finished at the next start:
  //   1. the sign-out mark is made (its error ends the call: nothing
  //      changed; a mark left by an earlier sign-out stays; on a store in
  //      memory in place of the file that would not open, the file's mark
  //      too: its next start clears the file's rows), and the sign-in
  //      attempt in memory goes with it (its stored copy is not read while
  //      the mark stands, and goes in 4, or before the mark is taken back
  //      after a refused delete): a callback that comes during the steps
  //      below signs nobody in, nor does one after a refused delete;
  //   2. keychain mode, and a store in memory in place of the file, delete
  //      the item; a delete the keyring refused is the error, a mark this
  //      call made is taken back and nothing else changes; a delete stopped
  //      before it answered (its bound, the way out, a signal) may have
  //      happened: its step stays in the mark, the rest goes on, and the
  //      call ends with sign_out_finishes_at_next_start(its text);
  //   3. and 4. in one hold of pending_pkce (a poisoned one is skipped):
  //      the attempt in memory is dropped; then the session generation
  //      moves on, and "auth_session", "pending_pkce" and the session caches
  //      go in one transaction (damage met sets the store aside, and the
  //      fresh store in its place is cleared instead);
  //   5. the current Markdown folder is left as when the person moves away
  //      from it: its records become the copies left behind there (in the
  //      store alone), then within folder_step_bound unchanged copies are
  //      removed, edited ones forgotten (the person's own); copies out of
  //      reach, or on a folder that does not answer in time, stay recorded,
  //      with those of folders left earlier, and go when their folder is
  //      back;
  //   6. the store file is compacted and its log emptied (without room for
  //      a copy, its free pages are overwritten in place instead and the
  //      compaction stays due; damage met sets the file aside, that copy
  //      is removed and the fresh store compacted);
  //   7. the copies of a damaged store set aside beside the file are
  //      removed, whatever became of 5 and 6;
  //   8. the web view's data, when there is a web view: the shell's step.
  // The mark goes when every step is done. Once the keychain item is gone
  // the person is signed out: a failure in 4 to 7 is no error (the mark
  // stays, and the next start or sign-in finishes); in settings mode a
  // failure in 4 is the error. Only 4 and 5 gate a sign-in; 6 to 8 wait
  // under the mark for the next start, whoever signs in meanwhile. Never
  // takes vault_lock.
  Result<void> clear_auth_session();
  // A sign-out is begun and its person's steps are not finished (also one
  // found at start, before the store is open). Any thread, no lock.
  bool sign_out_unfinished() const { return sign_out_mark_.marked(); }
  // The shell's step: the web view's data is still to be cleared / has
  // been cleared for the sign-out of `epoch` (sign_out_epoch() when the
  // clear began: a clear begun for an earlier one counts for nothing
  // later). Any thread.
  bool web_view_data_to_clear() const { return sign_out_mark_.web_view_data_to_clear(); }
  SignOutEpoch sign_out_epoch() const { return sign_out_mark_.epoch(); }
  void web_view_data_cleared(SignOutEpoch epoch) { sign_out_mark_.done(SignOutStep::WebView, epoch); }

  // --- Watched folder --------------------------------------------------------
  // Builds the upload client of one pass from the bearer token.
  using IntakeIoFactory =
      std::function<std::unique_ptr<intake::IntakeIo>(const std::string& token)>;
  // One pass over the watched folder; never fails, every problem is in the
  // summary. A pass already running: the busy summary at once. Store lock
  // only to read the choices (poisoned or unreadable: the empty summary; the
  // Markdown copies' records unreadable: kCouldNotRecord); no watched
  // folder: the empty summary. The token is the argument trimmed,
  // else the stored session's (none: the sign-in summary); while a sign-out
  // is unfinished and nobody signed in over it, the sign-in summary
  // whatever the token, nothing listed or written. The pass then
  // takes the store lock around each record read and write, each through
  // with_store (damage it meets sets the file aside, and the pass ends). It
  // belongs to the sign-in it was sent under (`sent_under`, else the one
  // when it starts): once a sign-out begins or an account switch moves on,
  // it uploads nothing more and writes no setting; the answer of an upload
  // already sent is still recorded (the records are this computer's, and
  // stay at sign-out). The content of every Markdown copy on record is
  // never uploaded. Any thread; blocks for the whole pass.
  intake::IntakeSummary intake_pass(const std::optional<std::string>& token,
                                    std::optional<SessionGeneration> sent_under = std::nullopt);
  // The same with another upload client (tests); the real one is RealIo on
  // identity::API_ORIGIN with the private scratch folder.
  // `no_pass` runs when no pass will send what is kept (no watched folder,
  // nobody signed in): the real one removes the upload copies kept.
  intake::IntakeSummary intake_pass(const std::optional<std::string>& token, const IntakeIoFactory& make_io,
                                    std::optional<SessionGeneration> sent_under = std::nullopt,
                                    const std::function<void()>& no_pass = {});
  // --- Markdown folder ------------------------------------------------------
  // Under the vault lock for the whole call (poisoned: kPoisonedLock): the
  // retry of left-behind folders, the ledger rows of the documents' ids,
  // then on the folder's worker the folder (the choices' vault_root_path:
  // "Choose a Markdown folder first." when absent or blank, "Your Markdown
  // folder is not there anymore. Choose it again." when the stored text is
  // not a directory, the folder-safety check's sentence; enabled is not
  // consulted), the file work and the ledger written in one transaction. A
  // failing file is a report line; a failing ledger write is the error (the
  // files stay written). The store lock is never held during file work.
  // With `sent_under`, a sign-in change since then refuses the call before
  // any file is touched (kSignedOutSince), checked in the store hold that
  // reads the ledger rows, where the generation moves. A change while it
  // runs ends it after the document at hand, what it wrote recorded as the
  // signed-out person's copies to remove, and answers kSignedOutSince too.
  // The folder's work past its stall bound (or one still hung from before)
  // answers kMarkdownFolderNotAnswering; what the work does after is
  // recorded before the folder's next work.
  Result<vault::VaultWriteReport> vault_write(const std::vector<vault::VaultDocument>& documents,
                                              std::optional<SessionGeneration> sent_under = std::nullopt);
  // The same for removal; an empty list answers the empty report after the
  // retry, without looking for the folder. With `sent_under`, refused as
  // vault_write is. What a removal past its bound does is not recorded: the
  // next removal finds it done.
  Result<vault::VaultRemoveReport> vault_remove(const std::vector<std::string>& item_ids,
                                                std::optional<SessionGeneration> sent_under = std::nullopt);
  // Records the changes in vault_files in one transaction under the store
  // lock: all of them, or (on the first failing statement, whose text is the
  // result) none. Poisoned: kPoisonedLock and nothing recorded.
  Result<void> apply_ledger(std::vector<db::LedgerChange> changes);
  // The item ids of vault_files, ascending; store lock only (poisoned:
  // kPoisonedLock), never the vault lock.
  // With `sent_under`, dropped as the mirror reads are.
  Result<std::vector<std::string>> vault_tracked_item_ids(std::optional<SessionGeneration> sent_under = std::nullopt);

  // --- Folder choices ---------------------------------------------------------
  // With `sent_under`, a sign-in change since then refuses it
  // (kSignedOutSince), checked in the store holds that read the previous
  // choice and that store the new one.
  // Checks both folders with the safety check (its sentence is the error),
  // and that neither is inside the other (vault::kFoldersInsideEachOther),
  // creates the Markdown folder when enabled ("Could not create that folder:
  // {}."), each on the folder's worker within the stall bound (past it,
  // kMarkdownFolderNotAnswering or the watched folder's like sentence),
  // then under the vault lock: leaves the previous Markdown folder when
  // the folder really changes (its records become the old folder's files
  // left behind; then, on its worker within the stall bound, unchanged
  // files removed, edited ones left and forgotten, files that could not be
  // removed or did not answer remembered under the old folder; a new folder
  // inside the old one that this emptied is made again), stores the choices
  // as given, retries left-behind folders and answers a copy. The user id
  // has no effect. Store lock only around single reads and ledger writes; a
  // store error is its text.
  Result<VaultConfig> set_vault_config(const VaultConfig& config, const std::optional<std::string>& user_id,
                                       std::optional<SessionGeneration> sent_under = std::nullopt);

  // --- Readers of the stored choices ---------------------------------------
  // The caller holds the store lock; no lock is taken and nothing is written.
  // A store error or a JSON reader error is the result.
  // Absent: channel "stable", auto_download true.
  static Result<update_service::DesktopUpdatePreferences> load_update_preferences(
      db::LocalDatabase& store);
  // Absent: models::default_model_packs(hardware); the stored list otherwise.
  static Result<std::vector<models::ModelPackInfo>> load_model_packs(
      db::LocalDatabase& store, const models::HardwareProfile& hardware);
  // Absent: disabled, no folders.
  static Result<VaultConfig> load_vault_config(db::LocalDatabase& store);

  // --- Injected seams, for the engine's own operations ----------------------
  crypto::RandomSource& random() const { return *random_; }
  const Clock& clock() const { return *clock_; }

 private:
  // `store_file`: the file whose sign-out mark this engine keeps (none for
  // a store in memory).
  DesktopEngine(db::LocalDatabase store, models::HardwareProfile hardware,
                update_service::DesktopUpdateStatus status, bool use_keychain,
                const EngineEnvironment& environment, const std::filesystem::path* store_file,
                bool store_open = true);
  // The opening thread, holding the store lock from before the engine was
  // handed out.
  void finish_opening(Poisonable<db::LocalDatabase>::Guard store_guard, const std::filesystem::path& path,
                      const std::function<void(const StoreOpening&)>& opened,
                      const std::function<void(std::uint64_t)>& rebuild_progress);
  static Result<std::unique_ptr<DesktopEngine>> assemble(db::LocalDatabase store,
                                                         bool read_preferences,
                                                         bool use_keychain,
                                                         EngineEnvironment environment,
                                                         const std::filesystem::path* store_file);

  // Steps of the folder work; the caller holds no store lock.
  // Leaves `previous` (the old folder's choice as stored) with every row
  // the ledger holds then: in one transaction with `then_set`, the rows
  // become its files left behind (a store failure is the error, nothing
  // changed), then those files are cleaned as the retry does, within
  // `total` (a folder there that fails the check: neither touched nor
  // remembered). `left_by` SignOut: what stays there is a signed-out
  // person's, never taken back. With `sent_under`, a sign-in change since
  // refuses it before anything changed (kSignedOutSince).
  Result<void> leave_previous_vault_root(const std::string& previous, db::LeftBy left_by,
                                         std::optional<std::chrono::milliseconds> total,
                                         std::optional<db::SettingValue> then_set = std::nullopt,
                                         std::optional<SessionGeneration> sent_under = std::nullopt);
  // Takes back the left-behind rows of the current folder (but a signed-out
  // person's) and cleans the other left-behind rows whose folders are there
  // and safe, each on its folder's worker, all within `total` when given;
  // reports nothing.
  void retry_previous_vault_roots(std::optional<std::chrono::milliseconds> total = std::nullopt);
  // The left-behind files of `root` removed where unchanged, on its worker;
  // `forget_refused`: a folder there that fails the check forgets them.
  void clean_left_folder(const std::string& root, std::optional<std::chrono::milliseconds> total,
                         bool forget_refused);
  // The folder choice's vault_root_path as stored ("Choose a Markdown folder
  // first."); store lock only.
  Result<std::string> markdown_folder_choice();
  // The bookkeeping of folder work whose caller stopped waiting that no
  // later job on its folder ran first; the caller holds vault_lock.
  void settle_late_folder_work();
  // A folder job's ledger rows of `ids` and the generation it read them
  // under, read on its worker while its caller waits (refused as
  // check_sent_under refuses; kMarkdownFolderNotAnswering once the caller
  // left); store lock only.
  struct JobLedger {
    SessionGeneration began = 0;
    vault::LedgerMap rows;
  };
  Result<JobLedger> read_ledger_in_job(files::FolderWorker::Context& ctx, const std::vector<std::string>& ids,
                                       std::optional<SessionGeneration> sent_under);
  // Under the store lock: whether `root` (whose worker has `key`) is the
  // Markdown folder chosen now, by its components or by its worker; no
  // step on the folder.
  bool still_chosen(db::LocalDatabase& db, const std::string& root, const std::optional<std::string>& key);
  // The ledger changes of a job on `root` begun under `began`, in one
  // transaction: into the ledger while that folder is still chosen and
  // the sign-in holds; else as that folder's files left behind (a
  // signed-out person's when the sign-in changed: true).
  Result<bool> record_markdown_changes(const std::string& root, const std::optional<std::string>& key,
                                       std::vector<db::LedgerChange> changes, SessionGeneration began);
  // Whether two Markdown folder choices are one folder: by their
  // components, else by where they lead (a look at each on the folders'
  // workers within `bound`; one that does not answer is another folder).
  bool same_markdown_folder(const std::string& a, const std::string& b, std::chrono::milliseconds bound);
  // Ends the workers of folders neither chosen nor left behind (store lock
  // to read which).
  void prune_folder_workers();
  // vault_remove's work; the caller holds vault_lock and not store.
  Result<vault::VaultRemoveReport> remove_markdown_copies(const std::vector<std::string>& item_ids,
                                                         std::optional<SessionGeneration> sent_under = std::nullopt);
  // Step 4 of clear_auth_session: the attempt in memory (pending_pkce,
  // skipped when poisoned) and the rows (store lock); the caller holds
  // neither.
  Result<void> clear_signed_out_rows();
  // The same on the store held by the caller (nothing else holds the
  // engine yet: no attempt is in memory).
  Result<void> clear_signed_out_rows(db::LocalDatabase& db);
  // A start's clear of an unfinished sign-out's rows on the store it holds
  // (what the person is told of the store set already), damage met set
  // aside as anywhere; the step done when it holds.
  void clear_rows_at_start(db::LocalDatabase& db);
  // Steps 4 and 5 of clear_auth_session, those the mark has due, for the
  // sign-out of `epoch` (the caller holds no store lock); the first failure
  // is the result.
  Result<void> finish_persons_steps(SignOutEpoch epoch);
  // Step 6 when due (store lock only), for the sign-out of `epoch` while
  // it is the last one begun and its rows are gone; a failure keeps it due.
  void compact_after_sign_out(SignOutEpoch epoch);
  // Step 7 when due (store lock only), after the person's steps and the
  // compaction (whose damage may set one aside) whatever became of them,
  // for the sign-out of `epoch` as the compaction: the copies of damaged
  // stores set aside beside the store file go (they hold the person's
  // Library). A failure keeps it due; it gates nothing. `rows_cleared`:
  // the rows are gone though their step stays due (a switch whose save may
  // land yet keeps it for the next start's read of the keyring).
  void remove_set_aside_copies_after_sign_out(SignOutEpoch epoch, bool rows_cleared = false);
  // Step 5: leaves the current Markdown folder, its files within
  // folder_step_bound.
  Result<void> leave_markdown_folder_for_sign_out();
  // Once the file's store is open, handed out and the rows of an
  // unfinished sign-out cleared in the opening's hold: the keychain item
  // deleted again, the person's steps finished, then the compaction and the
  // removal of set-aside copies. Never
  // fails; what fails keeps the mark. True when there was a sign-out to
  // resume. A keyring that does not answer holds this, never the store's
  // opening.
  bool resume_unfinished_sign_out();
  // After the store is handed out: the retry of left-behind Markdown
  // copies (vault_lock), then a compaction and a removal of set-aside
  // copies a sign-in left waiting (unless `resumed` tried them already).
  // Skipped once stop_opening() was called.
  void tidy_after_opening(bool resumed);
  // The mirror's rows are the person's of a sign-out or switch whose rows
  // are still to go: read as none.
  bool rows_hidden() const { return sign_out_mark_.due(SignOutStep::Rows); }
  bool sign_out_marked() const { return sign_out_mark_.marked(); }
  // The keychain item or the rows of a sign-out or switch are still to go:
  // nobody reads as signed in (the other steps gate nothing).
  bool session_withheld() const {
    return sign_out_mark_.due(SignOutStep::Keychain) || sign_out_mark_.due(SignOutStep::Rows) ||
           save_unresolved_.load();
  }
  // Under the store lock: the state as a sign-in command's answer tells it.
  SignInState state_in_hold(db::LocalDatabase& db);
  // Under the store lock, in the hold that reads a session: the person the
  // read found. Another one than last told moves the generation.
  void tell_read(const std::optional<std::string>& person);
  // A switch's store step: the attempt (pending_pkce) and, under the store
  // lock, the generation moved, the rows cleared and `copy_json` written in
  // one transaction (the generation back as it was when that fails).
  Result<void> switch_rows(const std::string& copy_json, const std::string& user_id);
  // One hold of the store lock around `work`, and what its failure says of
  // the file noted (note_store_outcome), told once the lock is released.
  // Counted in waiting_for_store() while it waits for the lock.
  // With `again_on_fresh`, work that met damage runs once more on the fresh
  // store that took the damaged one's place: a clear of the person's rows,
  // say, which holds nothing of them then and so is done.
  template <class F>
  auto with_store(F&& work, bool again_on_fresh = false) -> std::invoke_result_t<F, db::LocalDatabase&> {
    waiting_for_store_.fetch_add(1);
    return with_store_counted(std::forward<F>(work), again_on_fresh);
  }
  // with_store for a call already counted in waiting_for_store(): the count
  // goes once it has the lock.
  template <class F>
  auto with_store_counted(F&& work, bool again_on_fresh = false) -> std::invoke_result_t<F, db::LocalDatabase&> {
    using Out = std::invoke_result_t<F, db::LocalDatabase&>;
    bool changed = false;
    std::optional<Out> result;
    {
      auto guard = store.lock();
      waiting_for_store_.fetch_sub(1);
      waiting_for_store_.notify_all();
      if (!guard) return fail(std::move(guard).error());
      (*guard)->connection().forget_failure();
      result.emplace(work(**guard));
      if (!*result) {
        const StoreNoted noted = note_store_outcome(**guard, result->error());
        changed = noted.changed;
        if (noted.set_aside && again_on_fresh) {
          (*guard)->connection().forget_failure();
          result.emplace(work(**guard));
          if (!*result) changed = note_store_outcome(**guard, result->error()).changed || changed;
        }
      }
    }
    if (changed) tell_store_state(false);
    return std::move(*result);
  }
  // Between the steps of long work: returns once every call that was
  // waiting for the store lock has had it (a mutex hands it to no one in
  // particular, and the work would take it straight back).
  void let_waiting_calls_through() const;
  // A read that must not wait out a long step of an apply: with_store, or,
  // while such a step goes on, `read` on the step's reader (StepReader).
  template <class F>
  auto read_beside_steps(F&& read) -> std::invoke_result_t<F, db::LocalDatabase&> {
    const auto uncount = [this] {
      waiting_for_store_.fetch_sub(1);
      waiting_for_store_.notify_all();
    };
    for (;;) {
      // Counted before the road is known: a step announced meanwhile lets
      // this call through before it takes the store.
      waiting_for_store_.fetch_add(1);
      std::unique_lock<std::mutex> lock;
      const auto road = step_reader_.road(lock, uncount);
      if (road == StepReader::Road::Again) continue;
      // Counted until it has the lock, so a step announced meanwhile waits
      // for it.
      if (road == StepReader::Road::Store) return with_store_counted(read);
      if (db::LocalDatabase* reader = step_reader_.reader(lock)) {
        auto answer = read(*reader);
        if (answer) return answer;
      }
      // The side could not answer: the store says why, after the step.
      lock.unlock();
      return with_store(read);
    }
  }
  // Under the store lock, after a store call that failed with `error`:
  // damage sets the file aside for a fresh store, once per run (when it
  // cannot be, the damage and why are noted); a full disk or a file that
  // cannot be written is noted. Says whether what the person is told
  // changed, and whether the file was set aside now.
  struct StoreNoted {
    bool changed = false;
    bool set_aside = false;
  };
  StoreNoted note_store_outcome(db::LocalDatabase& db, const std::string& error);
  // A sign-out removed the copies set aside: the notice of one goes. Told
  // at once; no engine lock held.
  void note_set_aside_gone();
  // A sync that wrote its page: a full disk noted before has room again (a
  // smaller write may fit in the log's room, so only the sync says so).
  // Told at once; no engine lock held.
  void note_room_again();
  // Calls the opening's `opened` with the store's state now; the later
  // calls (not `initial`) only once the first was made. Any thread, no
  // engine lock held.
  void tell_store_state(bool initial);
  // Under the store lock: refuses what was sent before the last sign-out.
  Result<void> check_sent_under(std::optional<SessionGeneration> sent_under) const;

  std::atomic<SessionGeneration> session_generation_{0};
  // Under the store lock: whom the session answers last told (none inside:
  // nobody; none at all: nothing told yet this run).
  std::optional<std::optional<std::string>> told_;
  // A keychain save was stopped before it answered: it may land yet, and
  // nobody reads as signed in until a sign-in settles it (or the next
  // start reads the keyring again).
  std::atomic<bool> save_unresolved_{false};
  // The sign-out epoch when the attempt in pending_pkce began (under its
  // lock): a sign-out or switch begun since ends that attempt.
  SignOutEpoch pending_epoch_ = 0;
  std::atomic<std::size_t> waiting_for_store_{0};
  StepReader step_reader_;
  // What the person was told of the store (held while telling, so the
  // tellings come in order), and whom to tell: set once by the opening
  // thread, under the store lock.
  Poisonable<StoreOpening> store_state_{StoreOpening{}};
  std::function<void(const StoreOpening&)> tell_store_;
  bool store_state_told_ = false;  // under store_state_'s lock
  SignOutMark sign_out_mark_;
  // The store file whose mark this engine keeps (empty for new_in_memory),
  // the seam of its mark and whether a web view's data is a step: a run on
  // a store in memory in its place still marks the file at a sign-out.
  const std::filesystem::path store_file_;
  const bool web_view_;
  files::FileSeam* mark_files_;
  crypto::RandomSource* random_;
  const Clock* clock_;
  auth::Keychain* keychain_;
  auth::UrlOpener* url_opener_;
  files::FileSeam* files_;
  files::FileSeam* store_files_;  // beside the store file (EngineEnvironment::mark_files)
  std::chrono::milliseconds folder_stall_;
  std::chrono::milliseconds folder_step_bound_;
  // The workers of the Markdown folder and the folders left behind (on
  // files_), and of the watched folder (the pass's seam), kept for the
  // engine's life so a hung folder costs the same whatever the calls.
  files::FolderWorkers markdown_workers_;
  std::shared_ptr<files::FolderWorkers> watched_workers_;
  std::latch opened_{1};
  std::atomic<bool> stop_opening_{false};
  std::thread opener_;
  std::future<void> opener_finished_;
};

// Whether two folder paths name the same folder by their components: split
// at "/", empty and "." components dropped (but a "." at the very start),
// a leading "/" a component of its own, ".." kept, case and links as
// written. Pure.
bool same_vault_folder(std::string_view a, std::string_view b);

// Setting keys the engine reads and writes.
inline constexpr const char* kAuthSessionKey = "auth_session";
inline constexpr const char* kPendingPkceKey = "pending_pkce";
inline constexpr const char* kVaultConfigKey = "vault_config";
inline constexpr const char* kUpdatePreferencesKey = "update_preferences";
inline constexpr const char* kUpdateInstallErrorKey = "update_install_error";
inline constexpr const char* kModelPacksKey = "model_packs";
inline constexpr const char* kInstallationIdKey = "installation_id";
// The settings that go with a person's rows at a sign-out or switch: the
// session's copy and the sign-in attempt (its code verifier would let a
// callback begun before sign a person in after).
inline constexpr std::string_view kSignedOutSettings[] = {kAuthSessionKey, kPendingPkceKey};

}  // namespace corvenly::engine
