// The engine's entry to a watched-folder pass: one at a time, the folder from
// the stored choices, the token from the page or the stored session.
#include <chrono>
#include <memory>
#include <unordered_set>

#include "common/text.hpp"
#include "engine/desktop_engine.hpp"
#include "identity/identity.hpp"
#include "intake/pass.hpp"
#include "intake/real_io.hpp"

namespace corvenly::engine {
namespace {

// Clears the running flag on every way out of the pass that set it.
class RunningFlag {
 public:
  explicit RunningFlag(std::atomic<bool>& flag) : flag_(flag) {}
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;
  ~RunningFlag() { flag_.store(false, std::memory_order_seq_cst); }

 private:
  std::atomic<bool>& flag_;
};

intake::IntakeSummary sign_in_summary() {
  intake::IntakeSummary summary;
  summary.error = std::string(intake::kSignInAgain);
  return summary;
}

}  // namespace

intake::IntakeSummary DesktopEngine::intake_pass(const std::optional<std::string>& token,
                                                 std::optional<SessionGeneration> sent_under) {
  return intake_pass(
      token,
      [this](const std::string& bearer) -> std::unique_ptr<intake::IntakeIo> {
        // The watched folder's worker outlives the pass: a read that hangs
        // costs one thread, not one a pass.
        return std::make_unique<intake::RealIo>(std::string(identity::API_ORIGIN), bearer, intake::default_work_dir(),
                                                https::Curl(), files::SystemFileSeam::instance(), intake::kReadStall,
                                                watched_workers_);
      },
      sent_under, [] { intake::remove_upload_copies(intake::default_work_dir()); });
}

intake::IntakeSummary DesktopEngine::intake_pass(const std::optional<std::string>& token,
                                                 const IntakeIoFactory& make_io,
                                                 std::optional<SessionGeneration> sent_under,
                                                 const std::function<void()>& no_pass) {
  // Taken before the token: a token read after a sign-out is nobody's.
  const SessionGeneration began = sent_under.value_or(session_generation());
  if (intake_running.exchange(true, std::memory_order_seq_cst)) {
    intake::IntakeSummary busy;
    busy.busy = true;
    return busy;
  }
  const RunningFlag running(intake_running);

  std::optional<std::string> watched;
  // The content of every Markdown copy on record, here or left behind: the
  // app's own files are never uploaded as new items.
  auto copies = std::make_shared<std::unordered_set<std::string>>();
  const auto read = with_store([&](db::LocalDatabase& db) -> Result<void> {
    auto config = load_vault_config(db);
    if (config) watched = config->watched_intake_path;
    if (!watched || text::is_blank(*watched)) return {};
    const auto ids = db.vault_item_ids();
    const auto tracked = ids ? db.vault_files_for(*ids) : fail(ids.error());
    if (!tracked) return fail(tracked.error());
    const auto left = db.vault_files_left_behind();
    if (!left) return fail(left.error());
    const auto add = [&](const db::VaultFileRecord& r) {
      copies->insert(r.sha256);
      if (r.sidecar_sha256) copies->insert(*r.sidecar_sha256);
    };
    for (const auto& [id, record] : *tracked) add(record);
    for (const auto& row : *left) add(row.record);
    return {};
  });
  // No pass sends what was kept for another try (the folder cleared, the
  // person signed out): it goes rather than fill the temporary folder.
  const auto nothing_to_send = [&](intake::IntakeSummary summary) {
    if (no_pass) no_pass();
    return summary;
  };
  if (!watched || text::is_blank(*watched)) return read ? nothing_to_send({}) : intake::IntakeSummary{};
  // Without the copies' records, the app's own files could go up as new.
  if (!read) {
    intake::IntakeSummary failed;
    failed.error = std::string(intake::kCouldNotRecord);
    return failed;
  }

  std::string bearer;
  if (token && !text::is_blank(*token)) bearer = std::string(text::trim(*token));
  // Until a sign-out is finished, or someone signs in over it, the page's
  // token may still be the signed-out person's: an upload would go into
  // their account, and its record make the next person's pass skip the
  // file for good.
  if (bearer.empty() || sign_out_mark_.pending()) {
    auto session = get_auth_session();
    if (!session) return sign_in_summary();
    if (!*session) return nothing_to_send(sign_in_summary());
    if (bearer.empty()) bearer = (*session)->token;
  }

  // The generation moves under the store lock, where the pass asks.
  const intake::StillSignedIn signed_in = [this, began] {
    return session_generation_.load() == began && !sign_out_marked();
  };
  if (!signed_in()) return sign_in_summary();
  const auto io = make_io(bearer);
  const auto now = intake::TimePoint(std::chrono::milliseconds(clock().now_ms()));
  // Every store call of the pass goes where damage it meets is noted.
  const intake::StoreAccess access = [this](const intake::StoreWork& work) { return with_store(work); };
  return intake::run_intake_pass(access, *watched, *io, now, kProductName, clock(), signed_in,
                                 [copies](std::string_view key) { return copies->contains(std::string(key)); });
}

}  // namespace corvenly::engine
