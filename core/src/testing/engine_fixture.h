// A fixture for engine tests: a temporary home folder (HOME points at it for
// the test's life), a database beside it, a clock the test moves by hand, and
// plain SQL on the database file for setting up states the engine's own
// operations never produce (triggers that make a write fail, dropped tables).
// Header-only, because only engine tests link the engine. One thread at a time.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "engine.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace qv::testing {

// The real listing, with each path's disk figures as the disk first gave them:
// tests run side by side and fill the same disk, so live figures would drift
// between a test's expectation and the engine's reading.
class SteadyDiskFs final : public fsx::Fs {
 public:
  fsx::ListResult list_dir(const std::string& folder) override {
    return fsx::Fs::real().list_dir(folder);
  }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> disk_space(
      const std::string& path) override {
    std::lock_guard lock(mu_);
    auto it = first_.find(path);
    if (it == first_.end()) it = first_.emplace(path, fsx::disk_space(path)).first;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::optional<std::pair<std::uint64_t, std::uint64_t>>> first_;
};

class EngineFixture : public ::testing::Test {
 public:
  static constexpr std::int64_t kNow = 1'700'000'000;

  EngineFixture() : home_env_("HOME", tmp_.path() + "/home") {
    std::filesystem::create_directories(home());
  }

  std::string home() const { return tmp_.path() + "/home"; }
  std::string data() const { return tmp_.path() + "/data"; }
  std::string db_path() const { return data() + "/quorvane.db"; }

  engine::Options options() {
    engine::Options o;
    o.home = home();
    o.grants = access::Grants(data() + "/permissions");
    o.now_seconds = [this] { return clock_.load(); };
    o.fs = &disk_;
    return o;
  }

  // Opens the engine on db_path(); fails the test when it does not open.
  std::shared_ptr<engine::Engine> open_engine() {
    auto opened = engine::Engine::open(db_path(), options());
    EXPECT_TRUE(opened) << opened.status().message();
    return opened ? *opened : nullptr;
  }

  // A second connection for setting things up before the engine opens.
  store::Store seed() {
    auto opened = store::Store::open(db_path());
    if (!opened) {
      ADD_FAILURE() << opened.status().message();
      std::abort();
    }
    return std::move(opened).value();
  }

  // Runs SQL on the database file through a connection of its own.
  void sql(const std::string& text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "") << " in: " << text;
    sqlite3_free(error);
    sqlite3_close(db);
  }

  // The first column of the first row of a query with one text parameter.
  std::optional<std::string> query(const std::string& text, const std::string& param = {}) {
    sqlite3* db = nullptr;
    std::optional<std::string> out;
    if (sqlite3_open(db_path().c_str(), &db) != SQLITE_OK) return out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, text.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      if (sqlite3_bind_parameter_count(stmt) > 0) {
        sqlite3_bind_text(stmt, 1, param.c_str(), -1, SQLITE_TRANSIENT);
      }
      if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
        out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }

  std::optional<std::string> state_of(const std::string& id) {
    return query("SELECT state FROM approvals WHERE id = ?1", id);
  }
  std::optional<std::string> stored_meta(const std::string& key) {
    return query("SELECT value FROM meta WHERE key = ?1", key);
  }

  TempDir tmp_;
  ScopedEnv home_env_;
  std::atomic<std::int64_t> clock_{kNow};
  // The disk figures the engine and the test both read.
  SteadyDiskFs disk_;
};

}  // namespace qv::testing
