// Notifications and the openers against services on a private session bus.
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "notifier.h"
#include "openers.h"
#include "shell_fakes.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The order of the interfaces matters: the constructor takes the first for the notifications path
// and the second for the file manager's. GDBus also checks the arguments of incoming calls against
// these signatures before on_call sees them.
constexpr const char* kServicesXml = R"(<node>
  <interface name='org.freedesktop.Notifications'>
    <method name='GetCapabilities'><arg type='as' direction='out'/></method>
    <method name='Notify'>
      <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>
      <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>
      <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>
      <arg type='u' direction='out'/>
    </method>
    <method name='GetServerInformation'>
      <arg type='s' direction='out'/><arg type='s' direction='out'/>
      <arg type='s' direction='out'/><arg type='s' direction='out'/>
    </method>
    <method name='CloseNotification'><arg type='u' direction='in'/></method>
  </interface>
  <interface name='org.freedesktop.FileManager1'>
    <method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>
  </interface>
</node>)";

// A notification server and a file manager on a private session bus, served
// from a thread of their own. Records what they were asked. Never torn down
// (see shared_desktop).
class FakeDesktop final {
 public:
  // Starts the bus, then a thread that connects to it, registers both objects and runs their loop.
  // The constructor returns only once the objects are registered, so own can use connection_ from
  // the test's thread.
  FakeDesktop() {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);  // sets DBUS_SESSION_BUS_ADDRESS for this process
    address_ = g_test_dbus_get_bus_address(bus_);
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::atomic<bool> ready{false};
    thread_ = std::thread([this, &ready] {
      // Must come before the objects are registered: GDBus delivers their calls to the context
      // that is the thread's default at that moment. Without it they would go to the global
      // default context, which this loop does not run.
      g_main_context_push_thread_default(context_);
      connection_ = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kServicesXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&FakeDesktop::on_call, nullptr, nullptr, {}};
      for (int i = 0; i < 2; ++i) {
        g_dbus_connection_register_object(connection_,
                                          i == 0 ? "/org/freedesktop/Notifications"
                                                 : "/org/freedesktop/FileManager1",
                                          node->interfaces[i], &vtable, this, nullptr, nullptr);
      }
      // Each registration holds its own reference to its interface, so the parsed node can go.
      g_dbus_node_info_unref(node);
      // Publishes connection_ to the waiting constructor. The thread does not touch this local
      // flag again, so the constructor may return. Calls that arrive before the loop runs wait in
      // its context.
      ready = true;
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    while (!ready) std::this_thread::yield();
  }
  // Takes or gives up a well-known name; waits until the bus says so.
  void own(const char* name, bool on) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        on ? "RequestName" : "ReleaseName",
        on ? g_variant_new("(su)", name, 4u) : g_variant_new("(s)", name), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
    // The error is set only when there is no reply, so its message is read only on failure. A
    // failed assertion leaves own but not the calling test, which runs on and is marked as failed.
    ASSERT_TRUE(reply) << error->message;
    g_variant_unref(reply);
  }

  const std::string& address() const { return address_; }
  // What GetCapabilities answers next; atomic because tests flip it while the service thread reads
  // it.
  std::atomic<bool> markup{true};
  // The desktop is shared, so a test clears what earlier ones left before it counts calls.
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Runs on the service thread and tells calls apart by method name alone, for both interfaces.
  // Every branch must answer the invocation, or the caller waits until its call times out. Calls
  // are recorded before they are answered, so a caller that waited for the answer finds its call
  // in the list.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakeDesktop*>(data);
    const std::string m(method);
    if (m == "GetCapabilities") {
      const gchar* with_markup[] = {"body", "body-markup", nullptr};
      const gchar* plain[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(^as)", self->markup ? with_markup : plain));
      return;
    }
    if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "fake", "qv", "1", "1.2"));
      return;
    }
    if (m == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      GVariant* actions;
      GVariant* hints;
      gint32 timeout;
      // The strings marked & point into params and must not be freed; the two containers marked @
      // are new references, released below.
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                    &actions, &hints, &timeout);
      // Stays null when the hint is missing, which is recorded as "-".
      const gchar* entry = nullptr;
      g_variant_lookup(hints, "desktop-entry", "&s", &entry);
      self->record(std::string("notify ") + app + " | " + summary + " | " + body + " | " +
                   (entry ? entry : "-"));
      g_variant_unref(actions);
      g_variant_unref(hints);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
      return;
    }
    if (m == "ShowItems") {
      GVariantIter* uris;
      const gchar* startup;
      g_variant_get(params, "(as&s)", &uris, &startup);
      const gchar* uri;
      while (g_variant_iter_loop(uris, "&s", &uri)) self->record(std::string("show ") + uri);
      g_variant_iter_free(uris);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    // Reached by CloseNotification, which has no out arguments, so an empty answer is enough.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  GTestDBus* bus_;
  std::string address_;
  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  // Guards calls_, which the service thread fills and the tests read.
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// One desktop for the whole process: libnotify keeps its connection to the
// session bus for the life of the process, and a connection whose bus goes
// away ends the process.
FakeDesktop& shared_desktop() {
  // Made on first use, so a run of only the file_uri test starts no bus.
  static FakeDesktop* desktop = new FakeDesktop();
  return *desktop;
}

TEST(NotifierTest, PostsTitleAndBodyEscapedForServersThatReadMarkup) {
  FakeDesktop& desktop = shared_desktop();
  // Releasing a name that is not owned still gets a normal reply, so this works whichever test ran
  // before.
  desktop.own("org.freedesktop.Notifications", false);
  desktop.clear();
  post_notification("Nobody listens", "dropped");  // no server yet: nothing happens
  desktop.own("org.freedesktop.Notifications", true);
  post_notification("Quorvane 0.2.0 is out", "Open Quorvane to download it.");
  post_notification("5.0 GB is ready to clear", "2 items: <b>tom & jerry's</b> \"caches\"");
  // The third text is expected unescaped, which holds only if the capabilities are asked for again
  // rather than remembered from the post before.
  desktop.markup = false;
  post_notification("5.0 GB is ready to clear", "2 items: <b>tom & jerry's</b>");
  // Put back for whichever test uses the shared desktop next.
  desktop.markup = true;
  EXPECT_THAT(
      desktop.calls(),
      ElementsAre(
          "notify Quorvane | Quorvane 0.2.0 is out | Open Quorvane to download it. | "
          "com.veltrano.quorvane",
          "notify Quorvane | 5.0 GB is ready to clear | 2 items: &lt;b&gt;tom &amp; "
          "jerry&apos;s&lt;/b&gt; &quot;caches&quot; | com.veltrano.quorvane",
          "notify Quorvane | 5.0 GB is ready to clear | 2 items: <b>tom & jerry's</b> | "
          "com.veltrano.quorvane"));
}

// A stand-in for xdg-open that writes its arguments to a file.
struct FakeOpener {
  // Each test its own folder: tests run side by side.
  explicit FakeOpener(const std::string& name) {
    folder = testing::unique_temp_folder("fake-opener-" + name);
    fs::create_directories(folder + "/has space");
    program = folder + "/xdg-open";
    // One line per run, written at once.
    std::ofstream(program) << "#!/bin/sh\nline=$(printf '%s|' \"$@\")\necho \"$line\" >> '"
                           << folder << "/args'\n";
    // The stream above is a temporary, closed at the end of its statement. That matters because
    // Linux refuses to execute a file that is still open for writing.
    fs::permissions(program, fs::perms::owner_all);
  }
  // The arguments of each run, "a|b|" a line, once a run has written them.
  std::string args() {
    // The opener is a process of its own and may write late, so this polls for up to 3000 x 10 ms,
    // about 30 seconds. Existence is tested first because file_size throws for a missing file.
    // After the last try the text is simply empty and the caller's comparison fails.
    for (int i = 0; i < 3000 && (!fs::exists(folder + "/args") || fs::file_size(folder + "/args") == 0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(folder + "/args");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string folder;
  std::string program;
};

TEST(OpenersTest, RevealAsksTheFileManagerForTheItemElseOpensItsFolder) {
  FakeDesktop& desktop = shared_desktop();
  desktop.clear();
  FakeOpener opener("reveal");
  Openers openers;
  openers.xdg_open = opener.program;
  openers.show_items = show_items_on(desktop.address());
  // The name has a leading dash, a space and a #: passed bare it could be read as options, and
  // unencoded the # would start a fragment. The file is also a runnable script that leaves a mark
  // if anything launches it.
  const std::string item = opener.folder + "/has space/-rf #1.sh";
  std::ofstream(item) << "#!/bin/sh\necho launched > '" << opener.folder << "/launched'\n";
  fs::permissions(item, fs::perms::owner_all);

  desktop.own("org.freedesktop.FileManager1", true);
  reveal_path(openers, item);
  EXPECT_THAT(desktop.calls(),
              ElementsAre("show file://" + opener.folder + "/has%20space/-rf%20%231.sh"));
  // Looks for the file directly, since args() would wait its full time for one that should not
  // appear.
  EXPECT_FALSE(fs::exists(opener.folder + "/args")) << "no fallback when the file manager answers";

  // With the name given up, ShowItems has nobody to answer it, so the reveal must fall back on the
  // opener.
  desktop.own("org.freedesktop.FileManager1", false);
  reveal_path(openers, item);
  EXPECT_EQ(opener.args(), "file://" + opener.folder + "/has%20space|\n")
      << "the folder's address, never the file, never a bare path";
  EXPECT_FALSE(fs::exists(opener.folder + "/launched"));
}

TEST(OpenersTest, NothingOpensForARelativePathOrAParentThatIsNoFolder) {
  FakeOpener opener("nothing");
  Openers openers;
  openers.xdg_open = opener.program;
  // Stands for a file manager that never answers, so each reveal has to get past the fallback's
  // own checks.
  openers.show_items = [](const std::string&) { return false; };
  const std::string file = opener.folder + "/plain";
  std::ofstream(file) << "x";
  reveal_path(openers, "-rf");
  reveal_path(openers, "relative/path");
  // The parent here is the regular file "plain", so there is no folder to open.
  reveal_path(openers, file + "/inside");
  open_address_with(openers, "--help");
  open_address_with(openers, "");
  // The last run writes its arguments; none before it may have.
  open_address_with(openers, "https://example.test/quorvane/latest.deb");
  // Comparing the whole text, not searching in it, makes a line from any refused call fail the
  // test.
  EXPECT_EQ(opener.args(), "https://example.test/quorvane/latest.deb|\n");
}

TEST(OpenersTest, FileUrisAreAbsoluteAndEncoded) {
  // The space becomes %20 and the percent sign itself %25, while the slashes stay as separators.
  EXPECT_EQ(file_uri("/home/ana/a b/%.txt"), "file:///home/ana/a%20b/%25.txt");
  // A path that is not absolute has no file address; the empty string says so.
  EXPECT_EQ(file_uri("relative"), "");
  EXPECT_EQ(file_uri(""), "");
}

}  // namespace
}  // namespace qv::shell
