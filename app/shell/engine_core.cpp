// CoreApi over the real engine. Operations the engine does not offer yet
// answer "not built yet"; each is marked where it is stood in for.
#include <fmt/format.h>

#include <utility>

#include "core_api.h"
#include "engine.h"

namespace qv::shell {
namespace {

class EngineCore final : public CoreApi {
 public:
  explicit EngineCore(std::shared_ptr<engine::Engine> engine) : engine_(std::move(engine)) {}

  std::vector<std::string> staged() override { return engine_->staged(); }
  bool welcomed() override { return engine_->welcomed(); }
  bool is_scanning() override { return engine_->is_scanning(); }

  // TODO(shell): Engine::scan_now.
  Status scan_now() override { return not_built_yet("Engine::scan_now"); }
  // TODO(shell): Engine::view and its JSON writer.
  Result<std::string> view_json() override { return not_built_yet("Engine::view"); }
  Result<bool> view_has_new() override { return not_built_yet("Engine::view"); }

  // TODO(shell): Engine::start_cleanup, clean_one and free_staged.
  Result<std::vector<std::string>> start_cleanup(const std::vector<std::string>&,
                                                 const std::vector<std::string>&) override {
    return not_built_yet("Engine::start_cleanup");
  }
  CleanOutcome clean_one(const std::string& id, const LineFn&) override {
    // Nothing reaches the cleanup queue while start_cleanup is missing; should
    // anything, it stays where it is and the page hears why.
    CleanOutcome outcome;
    outcome.id = id;
    outcome.json = fmt::format(
        "{{\"id\":{},\"how\":\"none\",\"ok\":false,\"freed\":0,\"handedOff\":false,"
        "\"reason\":{},\"output\":\"\",\"freeing\":false}}",
        model::json::quoted(id), model::json::quoted(not_built_yet("Engine::clean_one").message()));
    return outcome;
  }
  std::uint64_t free_staged(const std::string&, std::optional<std::int64_t>,
                            const FreedBytesFn&) override {
    // Leftovers stay in the staging folder until the engine can free them.
    return 0;
  }

  Status keep(std::string_view id, bool on) override { return engine_->keep(id, on); }
  // TODO(shell): Engine::set_auto.
  Status set_auto(std::string_view, bool) override { return not_built_yet("Engine::set_auto"); }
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
  bool full_disk_access() override { return access::full_disk_access(engine_->options().grants); }

  // TODO(shell): Engine::report.
  Result<std::string> report() override { return not_built_yet("Engine::report"); }

 private:
  const std::shared_ptr<engine::Engine> engine_;
};

}  // namespace

Result<std::shared_ptr<CoreApi>> open_engine_core(const std::string& database_path) {
  Result<std::shared_ptr<engine::Engine>> engine = engine::Engine::open(database_path);
  if (!engine) return engine.status();
  return std::shared_ptr<CoreApi>(std::make_shared<EngineCore>(std::move(*engine)));
}

}  // namespace qv::shell
