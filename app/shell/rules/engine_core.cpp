// CoreApi over the real engine.
#include <utility>

#include "core_api.h"
#include "access.h"
#include "engine.h"
#include "report.h"
#include "view.h"

namespace qv::shell {
namespace {

// Adapts one shared engine::Engine to CoreApi. Most calls go straight through with their arguments
// and results unchanged; the rest convert between the engine's types and the shell's, or combine
// the engine's options, view or store with a helper. The adapter's only state is the engine
// pointer and it takes no lock of its own except the store's in waiting_paths, so the promise that
// CoreApi works from any thread rests on the engine.
class EngineCore final : public CoreApi {
 public:
  explicit EngineCore(std::shared_ptr<engine::Engine> engine) : engine_(std::move(engine)) {}

  std::vector<std::string> staged() override { return engine_->staged(); }
  bool welcomed() override { return engine_->welcomed(); }
  bool is_scanning() override { return engine_->is_scanning(); }
  Status scan_now() override { return engine_->scan_now(); }

  Result<std::string> view_json() override { return engine_->view_json(); }
  Result<bool> view_has_new() override { return engine_->view_has_new(); }
  std::uint64_t views_built() override { return engine_->views_built(); }

  Result<std::vector<std::string>> start_cleanup(
      const std::vector<std::string>& ids, const std::vector<std::string>& declined) override {
    return engine_->start_cleanup(ids, declined);
  }
  CleanOutcome clean_one(const std::string& id, const LineFn& on_line) override {
    // The lambda holds on_line by reference, so it is valid only until this call returns. The view
    // passed on points into the engine's string, so a receiver that keeps a line must copy it.
    engine::CleanOutcome outcome =
        engine_->clean_one(id, [&on_line](const std::string& line) { on_line(line); });
    // Braced initialisers run left to right, so to_json reads outcome after its id has been used.
    // Moving the id instead of copying it would leave the JSON without a reliable id.
    return CleanOutcome{outcome.id, engine::to_json(outcome), outcome.event_row,
                        outcome.staged_path};
  }
  std::uint64_t free_staged(const std::string& path, std::optional<std::int64_t> event_row,
                            const FreedBytesFn& on_freed) override {
    return engine_->free_staged(path, event_row, on_freed);
  }

  Status keep(std::string_view id, bool on) override { return engine_->keep(id, on); }
  Status set_auto(std::string_view kind, bool on) override { return engine_->set_auto(kind, on); }
  Status cancel_waiting(std::string_view id) override { return engine_->cancel_waiting(id); }
  Status mark_seen() override { return engine_->mark_seen(); }
  Status set_setting(std::string_view key, std::string_view value) override {
    return engine_->set_setting(key, value);
  }
  Status agree_notice() override { return engine_->agree_notice(); }
  Status finish_welcome(std::string_view mode) override { return engine_->finish_welcome(mode); }
  std::optional<std::string> meta(std::string_view key) override { return engine_->meta(key); }
  Status set_meta(std::string_view key, std::string_view value) override {
    return engine_->set_meta(key, value);
  }

  Result<std::string> request_access(std::string_view key) override {
    return engine_->request_access(key);
  }
  Result<std::string> ask_again(std::string_view key, std::string_view bundle_id) override {
    return engine_->ask_again(key, bundle_id);
  }
  // Reads the same grants from the engine's options that set_full_disk_access changes.
  bool full_disk_access() override { return access::full_disk_access(engine_->options().grants); }

  Status set_full_disk_access(bool on) override {
    return access::set_full_disk_access(engine_->options().grants, on);
  }

  Result<std::string> report() override { return report::markdown(engine_->view()); }

  Status snapshot() override { return engine_->snapshot(); }
  std::vector<Note> notes() override {
    std::vector<Note> out;
    // Takes each note by mutable reference so that its two strings can be moved, not copied, into
    // the shell's Note.
    for (engine::Note& note : engine_->notes()) {
      out.push_back(Note{std::move(note.title), std::move(note.body)});
    }
    return out;
  }
  std::int64_t last_scan_at() override { return engine_->last_scan_at(); }
  bool update_check_due() override { return engine_->update_check_due(); }
  Status note_update_check(const std::optional<std::string>& latest) override {
    return engine_->note_update_check(latest);
  }

  Result<bool> check_waiting() override {
    Result<std::size_t> closed = engine_->check_waiting();
    if (!closed) return closed.status();
    // The count shrinks to a yes or no: 0 closed gives false, 3 closed gives true.
    return *closed > 0;
  }
  std::vector<std::string> waiting_paths() override {
    // Stays in scope until the method returns, so the store is held through both the query and the
    // copying of paths.
    auto db = engine_->lock_store();
    auto waiting = db->waiting();
    std::vector<std::string> out;
    // There is no way to return an error here, so a caller cannot tell a failed query from an
    // empty one.
    if (!waiting) return out;
    for (const store::Approval& a : *waiting) {
      // Approvals without a path are skipped: three waiting with one lacking a path give two
      // entries.
      if (a.path) out.push_back(*a.path);
    }
    return out;
  }

 private:
  // The pointer is never reseated after construction, so threads can read it without a lock.
  const std::shared_ptr<engine::Engine> engine_;
};

}  // namespace

Result<std::shared_ptr<CoreApi>> open_engine_core(const std::string& database_path) {
  Result<std::shared_ptr<engine::Engine>> engine = engine::Engine::open(database_path);
  // Leaves before the result is dereferenced, so no adapter exists without an engine.
  if (!engine) return engine.status();
  return std::shared_ptr<CoreApi>(std::make_shared<EngineCore>(std::move(*engine)));
}

}  // namespace qv::shell
