/*
 * Tests the fetch with a real curl against a small web server on the loopback interface, and the
 * scheduled check with the fakes of AppFixture. In the fetch test a path prefix selects the canned
 * response, so one server covers good, malformed, redirected, oversized and silent replies. The
 * scheduled checks set the host's `latest` result, run check_for_update and compare the recorded
 * calls, whose order matters.
 */
#include "update_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "run.h"
#include "shell_fakes.h"

namespace qv::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::AppFixture;

// A web server on 127.0.0.1 that answers each path with a fixed raw
// response; a path without one is never answered while the server lives.
class LoopbackServer final {
 public:
  // The socket is bound and listening before the constructor returns, so a client that connects
  // before the acceptor runs waits in the queue instead of being refused.
  explicit LoopbackServer(std::map<std::string, std::string> answers)
      : answers_(std::move(answers)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the kernel pick a free one; getsockname reads it back below,
    // so test runs side by side don't collide.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The order matters. Setting stopping_ and notifying frees the threads that hold silent
  // connections, and the shutdown makes the blocked accept4 fail, which ends the acceptor. Only
  // after the acceptor is joined can connections_ be walked, since it adds to that vector. The
  // listening descriptor is closed last, when no thread uses it.
  ~LoopbackServer() {
    {
      // Set under the lock, so a thread between testing stopping_ and going to sleep can't miss
      // the wake-up.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    stop_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listen_fd_);
  }
  std::string base(std::string_view prefix) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(prefix);
  }
  int port() const { return port_; }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // Each connection has its own thread, so one that is never answered doesn't hold up the
      // next.
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string request;
    char buf[4096];
    // A read may bring only part of the request, so it goes on to the blank line that ends the
    // headers, or until the client closes or the read fails.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    // The path stands between the first two spaces of the request line: "GET /ok HTTP/1.1" gives
    // "/ok". A request without a space gives an empty path, which is treated as one without an
    // answer.
    const std::size_t sp1 = request.find(' ');
    const std::size_t sp2 = request.find(' ', sp1 + 1);
    const std::string path =
        sp1 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1);
    auto it = answers_.find(path);
    if (it == answers_.end()) {
      // Keeps the connection open without a byte sent, so the client has to give up by its own
      // time limit. Returning early would close the connection and test a different failure.
      std::unique_lock lock(mu_);
      stop_.wait(lock, [this] { return stopping_; });
    } else {
      (void)!::write(fd, it->second.data(), it->second.size());
    }
    ::close(fd);
  }

  const std::map<std::string, std::string> answers_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor only until it ends
  std::mutex mu_;
  std::condition_variable stop_;
  bool stopping_ = false;  // guarded by mu_
};

// Builds a whole response with a Content-Length that matches the body. It announces the close
// because serve answers one request per connection.
std::string answer(std::string_view status, std::string_view type, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

// Our environment without proxies, which would stand between curl and the
// loopback server, and with a home whose curl configuration would break every
// fetch if it were read.
std::vector<std::string> clean_env(const std::string& home) {
  std::vector<std::string> env;
  for (const std::string& e : run::environment()) {
    const std::string name = e.substr(0, e.find('='));
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Proxy variables are used in both lower and upper case, so the lowered name is compared; the
    // ending also catches no_proxy. The home variables are left out here because they are added
    // again below, and would otherwise stand in the list twice.
    if (lower.ends_with("_proxy") || name == "HOME" || name == "CURL_HOME" ||
        name == "XDG_CONFIG_HOME") {
      continue;
    }
    env.push_back(e);
  }
  env.push_back("HOME=" + home);
  env.push_back("CURL_HOME=" + home);
  env.push_back("XDG_CONFIG_HOME=" + home);
  return env;
}

TEST(FetchLatestTest, ReadsTheVersionOrSaysWhatWentWrong) {
  const std::string manifest = "/quorvane/downloads.json";
  // The keys are a prefix plus the manifest path, because fetch_latest appends that path to the
  // base it is given.
  LoopbackServer server({
      {"/ok" + manifest, answer("200 OK", "application/json", R"({"version":"0.2.0","notes":1})")},
      {"/odd" + manifest, answer("200 OK", "application/json", R"({"version":" 1.0-\"beta\""})")},
      {"/empty-version" + manifest, answer("200 OK", "application/json", R"({"version":""})")},
      {"/html" + manifest, answer("200 OK", "text/html", "<html><body>Moved</body></html>")},
      {"/blank" + manifest, answer("200 OK", "application/json", "")},
      {"/number" + manifest, answer("200 OK", "application/json", R"({"version":2})")},
      {"/missing" + manifest, answer("200 OK", "application/json", R"({"latest":"0.2.0"})")},
      {"/array" + manifest, answer("200 OK", "application/json", R"(["0.2.0"])")},
      {"/gone" + manifest, answer("404 Not Found", "text/html", "<h1>Not Found</h1>")},
      {"/broken" + manifest, answer("500 Internal Server Error", "application/json",
                                    R"({"version":"9.9.9"})")},
      {"/moved" + manifest,
       "HTTP/1.1 302 Found\r\nLocation: /ok/quorvane/downloads.json\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
      // No length: only our own bound stops it.
      {"/long" + manifest, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: "
                           "close\r\n\r\n{\"version\":\"0.2.0\",\"pad\":\"" +
                               std::string(100'000, 'x') + "\"}"},
  });
  const std::string home = testing::unique_temp_folder("curl-home");
  // Read without "-q", this would send every request to a closed port.
  std::ofstream(home + "/.curlrc") << "proxy = \"http://127.0.0.1:9\"\nnoproxy = \"\"\n";

  struct Case {
    const char* prefix;
    const char* expect;  // the version, or the error text
    bool ok;
  };
  // "/moved" succeeds only if the redirect to "/ok" is followed, and "/broken" must fail although
  // its body holds a valid version. "/long" carries over 100,000 bytes against the limit of
  // 65,536. "/silent" has no entry in the server's map, so curl runs into its time limit.
  const Case cases[] = {
      {"/ok", "0.2.0", true},
      {"/odd", " 1.0-\"beta\"", true},
      {"/empty-version", "", true},
      {"/moved", "0.2.0", true},
      {"/html", "The download site sent something unexpected", false},
      {"/blank", "The download site sent something unexpected", false},
      {"/long", "The download site sent something unexpected", false},
      {"/number", "The download site didn't say which version is newest", false},
      {"/missing", "The download site didn't say which version is newest", false},
      {"/array", "The download site didn't say which version is newest", false},
      {"/gone", "Quorvane couldn't reach the download server", false},
      {"/broken", "Quorvane couldn't reach the download server", false},
      {"/silent", "Quorvane couldn't reach the download server", false},
  };
  for (const Case& c : cases) {
    UpdateSource source;
    source.base = server.base(c.prefix);
    source.env = clean_env(home);
    // Bounds the wait for "/silent", which lasts until this limit runs out.
    source.max_time = std::chrono::seconds(1);
    Result<std::string> got = fetch_latest(source);
    if (c.ok) {
      ASSERT_TRUE(got) << c.prefix << ": " << got.status().message();
      EXPECT_EQ(*got, c.expect) << c.prefix;
    } else {
      // An ASSERT, since status() is read next and only a failed result has an error to compare.
      ASSERT_FALSE(got) << c.prefix << " gave " << *got;
      EXPECT_EQ(got.status().message(), c.expect) << c.prefix;
    }
  }

  // Here the program can't start at all, so the system's own error text must come through instead
  // of the message about the server.
  UpdateSource missing;
  missing.curl = "/nonexistent/curl";
  missing.base = server.base("/ok");
  Result<std::string> got = fetch_latest(missing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.status().message(), "No such file or directory (os error 2)");
}

TEST(UpdateCheckTest, TheBuildNamesTheServerAndThePackage) {
  EXPECT_EQ(installer_address("https://example.test"), "https://example.test/quorvane/latest.deb");
  EXPECT_TRUE(download_base().starts_with("https://")) << download_base();
  // These replies depend on the built version being 0.1.0, so a version bump has to change them
  // too. The last one shows that a quote in the server's text is escaped and that text which is no
  // version doesn't count as newer.
  EXPECT_EQ(update_info_json("0.2.0"), R"({"current":"0.1.0","latest":"0.2.0","newer":true})");
  EXPECT_EQ(update_info_json("0.1.0"), R"({"current":"0.1.0","latest":"0.1.0","newer":false})");
  EXPECT_EQ(update_info_json("1\"</script>"),
            R"({"current":"0.1.0","latest":"1\"</script>","newer":false})");
}

TEST(UpdateCheckTest, TheScheduledCheckAnnouncesEachNewerVersionOnce) {
  AppFixture f;
  f.core->meta_values["notify_enabled"] = "1";
  f.host.latest = std::string("0.2.0");
  check_for_update(f.app);
  const std::string notice = "notify Quorvane 0.2.0 is out | Open Quorvane to download it.";
  // The fake host keeps adding to its lists, so the expectations after the second check repeat the
  // first check's entries.
  EXPECT_THAT(f.host.actions(), ElementsAre("fetch_latest", notice));
  EXPECT_THAT(f.host.log(), ElementsAre("view-changed", "tray:rest"));
  EXPECT_EQ(f.core->meta("update_notified"), "0.2.0");

  check_for_update(f.app);  // the next day, the same version
  EXPECT_THAT(f.host.actions(), ElementsAre("fetch_latest", notice, "fetch_latest"));
  EXPECT_THAT(f.host.log(),
              ElementsAre("view-changed", "tray:rest", "view-changed", "tray:rest"));
  // One set_meta for two checks: the second finds 0.2.0 already stored and returns before writing
  // or notifying.
  EXPECT_THAT(f.core->calls(),
              ElementsAre("note_update_check 0.2.0", "set_meta update_notified 0.2.0",
                          "note_update_check 0.2.0"));
}

TEST(UpdateCheckTest, AVersionFoundWhileNotificationsAreOffIsNeverAnnounced) {
  AppFixture f;
  f.core->meta_values["notify_enabled"] = "0";
  f.host.latest = std::string("0.3.0");
  // Stores 0.3.0 as handled although nothing is shown, so the second check stops at the stored
  // version even with the switch now on.
  check_for_update(f.app);
  f.core->meta_values["notify_enabled"] = "1";
  check_for_update(f.app);
  EXPECT_THAT(f.host.actions(), ElementsAre("fetch_latest", "fetch_latest"));
  EXPECT_EQ(f.core->meta("update_notified"), "0.3.0");
}

TEST(UpdateCheckTest, NoNewsOrAFailureIsOnlyRecorded) {
  // The same version, an older one and a failed fetch. Each gets a fresh fixture, so no stored
  // version or call carries over.
  for (const Result<std::string>& latest :
       {Result<std::string>(std::string("0.1.0")), Result<std::string>(std::string("0.0.9")),
        Result<std::string>(Status(Code::Other, "Quorvane couldn't reach the download server"))}) {
    AppFixture f;
    f.core->meta_values["notify_enabled"] = "1";
    f.host.latest = latest;
    check_for_update(f.app);
    // A failure reaches the core as an empty optional, which the fake writes as "(failed)". As the
    // only call, it also shows that update_notified stays unwritten.
    EXPECT_THAT(f.core->calls(),
                ElementsAre("note_update_check " + (latest ? *latest : std::string("(failed)"))));
    EXPECT_THAT(f.host.log(), IsEmpty());
    EXPECT_THAT(f.host.actions(), ElementsAre("fetch_latest"));
  }
}

}  // namespace
}  // namespace qv::shell
