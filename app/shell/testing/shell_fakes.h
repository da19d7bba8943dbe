// Fakes of the core and the desktop for the shell's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app.h"
#include "core_api.h"
#include "setup.h"

namespace qv::shell::testing {

// A new empty folder of its own under the test's temporary folder, so tests
// that run side by side (or in several build folders at once) never share one.
inline std::string unique_temp_folder(const std::string& name) {
  std::string pattern = ::testing::TempDir() + "/qv-" + name + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  return pattern;
}

// A core whose answers a test sets and whose calls it reads back. Safe from
// any thread.
class FakeCore : public CoreApi {
 public:
  // --- Answers ---
  std::vector<std::string> staged_entries;
  bool is_welcomed = true;
  std::atomic<bool> scanning{false};
  // Runs inside scan_now while `scanning` is true.
  std::function<Status()> on_scan = [] { return Status::ok(); };
  Result<std::string> view = std::string("{\"hasNew\":false}");
  Result<bool> has_new = false;
  Result<std::vector<std::string>> cleanup_order = std::vector<std::string>{};
  std::function<CleanOutcome(const std::string&, const LineFn&)> on_clean;
  std::function<std::uint64_t(const std::string&, const FreedBytesFn&)> on_free;
  Status store_status;  // what every store write answers
  std::map<std::string, std::string> meta_values;
  Result<std::string> access_answer = std::string("allowed");
  std::atomic<bool> fda{false};
  Status fda_status;  // what set_full_disk_access answers
  Result<std::string> report_text = std::string("# Report\n");
  // The background work.
  std::vector<Note> due_notes;  // handed out once by notes()
  std::int64_t scanned_at = 0;  // what last_scan_at() answers
  bool check_due = false;       // what update_check_due() answers
  Result<bool> waiting_finished = false;  // what check_waiting() answers
  std::vector<std::string> waiting;       // what waiting_paths() answers

  // --- Calls, in order ("keep x 1", "scan_now", ...) ---
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int scans_run() const { return scans_.load(); }

  std::vector<std::string> staged() override { return staged_entries; }
  bool welcomed() override { return is_welcomed; }
  bool is_scanning() override { return scanning.load(); }
  Status scan_now() override {
    if (scanning.exchange(true)) return Status::ok();
    ++scans_;
    record("scan_now");
    Status s = on_scan();
    scanning.store(false);
    return s;
  }
  Result<std::string> view_json() override { return view; }
  Result<bool> view_has_new() override { return has_new; }
  std::uint64_t views_built() override { return 0; }
  Result<std::vector<std::string>> start_cleanup(
      const std::vector<std::string>& ids, const std::vector<std::string>& declined) override {
    record("start_cleanup " + join(ids) + " / " + join(declined));
    return cleanup_order;
  }
  CleanOutcome clean_one(const std::string& id, const LineFn& on_line) override {
    record("clean_one " + id);
    if (on_clean) return on_clean(id, on_line);
    CleanOutcome out;
    out.id = id;
    out.json = "{\"id\":\"" + id + "\"}";
    return out;
  }
  std::uint64_t free_staged(const std::string& path, std::optional<std::int64_t> row,
                            const FreedBytesFn& on_freed) override {
    record("free_staged " + path + (row ? " " + std::to_string(*row) : ""));
    return on_free ? on_free(path, on_freed) : 0;
  }
  Status keep(std::string_view id, bool on) override { return write("keep", id, on); }
  Status set_auto(std::string_view kind, bool on) override { return write("set_auto", kind, on); }
  Status cancel_waiting(std::string_view id) override {
    record("cancel_waiting " + std::string(id));
    return store_status;
  }
  Status mark_seen() override {
    record("mark_seen");
    return store_status;
  }
  Status set_setting(std::string_view key, std::string_view value) override {
    record("set_setting " + std::string(key) + " " + std::string(value));
    return store_status;
  }
  Status agree_notice() override {
    record("agree_notice");
    return store_status;
  }
  Status finish_welcome(std::string_view mode) override {
    record("finish_welcome " + std::string(mode));
    return store_status;
  }
  std::optional<std::string> meta(std::string_view key) override {
    std::lock_guard lock(mu_);
    auto it = meta_values.find(std::string(key));
    if (it == meta_values.end()) return std::nullopt;
    return it->second;
  }
  Status set_meta(std::string_view key, std::string_view value) override {
    record("set_meta " + std::string(key) + " " + std::string(value));
    if (store_status) {
      std::lock_guard lock(mu_);
      meta_values[std::string(key)] = std::string(value);
    }
    return store_status;
  }
  Result<std::string> request_access(std::string_view key) override {
    record("request_access " + std::string(key));
    return access_answer;
  }
  Result<std::string> ask_again(std::string_view key, std::string_view bundle_id) override {
    record("ask_again " + std::string(key) + " " + std::string(bundle_id));
    return access_answer;
  }
  bool full_disk_access() override { return fda.load(); }
  Status set_full_disk_access(bool on) override {
    record(std::string("set_full_disk_access ") + (on ? "1" : "0"));
    if (fda_status) fda.store(on);
    return fda_status;
  }
  Result<std::string> report() override {
    record("report");
    return report_text;
  }
  Status snapshot() override {
    record("snapshot");
    return store_status;
  }
  std::vector<Note> notes() override {
    record("notes");
    std::lock_guard lock(mu_);
    return std::exchange(due_notes, {});
  }
  std::int64_t last_scan_at() override { return scanned_at; }
  bool update_check_due() override { return check_due; }
  Status note_update_check(const std::optional<std::string>& latest) override {
    record("note_update_check " + latest.value_or("(failed)"));
    return store_status;
  }
  Result<bool> check_waiting() override {
    record("check_waiting");
    return waiting_finished;
  }
  std::vector<std::string> waiting_paths() override {
    std::lock_guard lock(mu_);
    return waiting;
  }

 private:
  static std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
  }
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  Status write(const char* op, std::string_view arg, bool on) {
    record(std::string(op) + " " + std::string(arg) + " " + (on ? "1" : "0"));
    return store_status;
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::atomic<int> scans_{0};
};

// How FakeHost runs the threads the rules start.
enum class Threads {
  Inline,  // at once, on the caller's thread
  Held,    // kept until run_held()
  Real,    // on real threads; join_all() waits for them
};

// A desktop that records what the rules ask of it. Safe from any thread.
class FakeHost final : public Host {
 public:
  explicit FakeHost(Threads mode = Threads::Inline) : mode_(mode) {}
  ~FakeHost() override { join_all(); }

  // --- Settings ---
  bool main_exists = false;
  bool popover_exists = true;
  bool popover_visible = false;
  Status build_main_status;
  Result<bool> login_enabled = false;
  Status login_status;
  bool refuse_threads = false;
  Result<std::string> latest = std::string("0.1.0");  // what fetch_latest answers
  std::string downloads = "/nonexistent-downloads";
  // emit() of this event throws after recording it, like a page bridge that broke.
  std::string throw_on_event;
  // The thread that sets the tray picture runs at once whatever the mode, and
  // is neither counted nor recorded among the actions: the tests of the rules
  // read its picture in log(). Off: it is a thread like any other.
  bool tray_at_once = true;

  // --- Records ---
  struct Event {
    std::string name;
    std::string payload;
    bool operator==(const Event&) const = default;
  };
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Names of the events and "tray:<picture>" entries, in order.
  std::vector<std::string> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::vector<std::string> actions() const {
    std::lock_guard lock(mu_);
    return actions_;
  }
  int threads_started() const { return threads_started_.load(); }
  // Adds an entry to actions(), so a test's other fakes share one timeline.
  void note(std::string what) { act(std::move(what)); }

  void run_held() {
    for (;;) {
      std::function<void()> body;
      {
        std::lock_guard lock(mu_);
        if (held_.empty()) return;
        body = std::move(held_.front());
        held_.erase(held_.begin());
      }
      body();
    }
  }
  void join_all() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  // --- Host ---
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), std::string(payload)});
    log_.push_back(std::string(event));
    if (!throw_on_event.empty() && event == throw_on_event) {
      throw std::runtime_error("the pages are gone");
    }
  }
  void set_tray_picture(TrayPicture picture) override {
    std::lock_guard lock(mu_);
    log_.push_back(picture == TrayPicture::News ? "tray:news" : "tray:rest");
  }
  bool start_thread(std::string_view name, std::function<void()> body) override {
    if (refuse_threads) return false;
    if (tray_at_once && name == "tray") {
      body();
      return true;
    }
    ++threads_started_;
    act("thread " + std::string(name));
    switch (mode_) {
      case Threads::Inline:
        body();
        break;
      case Threads::Held: {
        std::lock_guard lock(mu_);
        held_.push_back(std::move(body));
        break;
      }
      case Threads::Real: {
        std::lock_guard lock(mu_);
        threads_.emplace_back(std::move(body));
        break;
      }
    }
    return true;
  }
  bool window_exists(std::string_view label) override {
    return label == "main" ? main_exists : popover_exists;
  }
  bool window_visible(std::string_view label) override {
    return label == "popover" && popover_visible;
  }
  void show_window(std::string_view label) override { act("show " + std::string(label)); }
  void hide_window(std::string_view label) override {
    act("hide " + std::string(label));
    if (label == "popover") popover_visible = false;
  }
  Status build_main_window(std::string_view page, int height, bool sized_by_page) override {
    act("build main " + std::string(page) + " " + std::to_string(height) +
        (sized_by_page ? " sized by its page" : ""));
    if (build_main_status) main_exists = true;
    return build_main_status;
  }
  void show_popover() override {
    act("show popover");
    popover_visible = true;
  }
  void quit() override { act("quit"); }
  Status window_set_size(std::string_view label, double w, double h) override {
    act("set_size " + std::string(label) + " " + std::to_string(static_cast<int>(w)) + "x" +
        std::to_string(static_cast<int>(h)));
    return Status::ok();
  }
  Status window_start_drag(std::string_view label) override {
    act("start_drag " + std::string(label));
    return Status::ok();
  }
  Status window_toggle_maximize(std::string_view label) override {
    act("toggle_maximize " + std::string(label));
    return Status::ok();
  }
  Result<bool> login_item_enabled() override {
    act("login?");
    return login_enabled;
  }
  Status set_login_item(bool on) override {
    act(on ? "login on" : "login off");
    return login_status;
  }
  void show_notification(std::string_view title, std::string_view body) override {
    act("notify " + std::string(title) + " | " + std::string(body));
  }
  void reveal(std::string_view path) override { act("reveal " + std::string(path)); }
  void open_address(std::string_view address) override { act("open " + std::string(address)); }
  Result<std::string> fetch_latest() override {
    act("fetch_latest");
    return latest;
  }
  std::string downloads_folder() override { return downloads; }
  void show_access_window(bool granted, std::string_view opener) override {
    act(std::string("access window ") + (granted ? "granted" : "not granted") + " over " +
        std::string(opener));
  }

 private:
  void act(std::string what) {
    std::lock_guard lock(mu_);
    actions_.push_back(std::move(what));
  }

  const Threads mode_;
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::vector<std::string> log_;
  std::vector<std::string> actions_;
  std::vector<std::function<void()>> held_;
  std::vector<std::thread> threads_;
  std::atomic<int> threads_started_{0};
};

// An App with a placed state over a FakeCore, for tests that start after
// setup. The queues' receivers are kept so tests can read what was queued.
struct AppFixture {
  explicit AppFixture(Threads mode = Threads::Inline, std::uint64_t pending = 0)
      : host(mode), app(host) {
    auto [ctx, crx] = make_channel<std::string>();
    auto [ftx, frx] = make_channel<FreeJob>();
    cleanup_rx.emplace(std::move(crx));
    free_rx.emplace(std::move(frx));
    app.place_state(std::make_unique<State>(core, std::move(ctx), std::move(ftx), pending));
  }
  // Threads of the rules use the app; they end before it does.
  ~AppFixture() { host.join_all(); }
  State& state() { return app.state(); }

  std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>();
  FakeHost host;
  App app;
  std::optional<Receiver<std::string>> cleanup_rx;
  std::optional<Receiver<FreeJob>> free_rx;
};

}  // namespace qv::shell::testing
