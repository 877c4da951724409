// The Linux desktop's launcher against a session bus of the test's own: a
// fake file manager on it sees what it is asked to show, and without one the
// item's folder goes to the default handler of folders that the test
// installs in XDG folders of its own.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "shell/desktop.h"

namespace trovella::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>)";

class GioDesktopTest : public ::testing::Test {
 protected:
  // Before GIO reads them: XDG folders where the only handler of folders
  // links what it is given to `opened_`, without a shell.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/trovella-desktop-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = new std::string(pattern);
    const fs::path base(*dir_);
    fs::create_directories(base / "data" / "applications");
    fs::create_directories(base / "config");
    std::ofstream(base / "data" / "applications" / "trovella-test-folders.desktop")
        << "[Desktop Entry]\nType=Application\nName=Folders\nExec=/bin/ln -s %f "
        << (base / "opened").string() << "\nMimeType=inode/directory;\n";
    std::ofstream(base / "config" / "mimeapps.list")
        << "[Default Applications]\ninode/directory=trovella-test-folders.desktop\n";
    setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (base / "none").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (base / "none").c_str(), 1);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
  }
  void TearDown() override {
    if (owner_ != 0) g_bus_unown_name(owner_);
    if (fake_ != nullptr) {
      g_dbus_connection_close_sync(fake_, nullptr, nullptr);
      g_object_unref(fake_);
    }
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
    fs::remove(fs::path(*dir_) / "opened");
  }

  // Iterates the default main context, as the UI thread's loop would, until
  // `done` holds; false after 20 s.
  template <class Done>
  bool run_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(1000);
    }
    return true;
  }

  // A file manager on a connection of its own, as another program would be.
  void start_file_manager() {
    GError* error = nullptr;
    fake_ = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(bus_),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(fake_, nullptr) << error->message;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, &error);
    ASSERT_NE(node, nullptr) << error->message;
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<GioDesktopTest*>(data);
          GVariantIter* uris = nullptr;
          const gchar* startup = nullptr;
          g_variant_get(parameters, "(as&s)", &uris, &startup);
          const gchar* uri = nullptr;
          std::vector<std::string> asked;
          while (g_variant_iter_loop(uris, "&s", &uri)) asked.emplace_back(uri);
          g_variant_iter_free(uris);
          self->calls_.push_back({method, asked, startup});
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    ASSERT_NE(
        g_dbus_connection_register_object(fake_, "/org/freedesktop/FileManager1",
                                          node->interfaces[0], &vtable, this, nullptr, &error),
        0u);
    g_dbus_node_info_unref(node);
    owner_ = g_bus_own_name_on_connection(
        fake_, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<GioDesktopTest*>(data)->owned_ = true;
        },
        nullptr, this, nullptr);
    ASSERT_TRUE(run_until([&] { return owned_; })) << "the fake never owned its name";
  }

  // Runs the real launcher and waits for its answer.
  std::optional<std::string> reveal(const std::string& path) {
    bool answered = false;
    std::optional<std::string> error;
    platform_desktop().reveal(path, [&](std::optional<std::string> e) {
      error = std::move(e);
      answered = true;
    });
    EXPECT_TRUE(run_until([&] { return answered; })) << "no answer";
    return error;
  }

  struct Call {
    std::string method;
    std::vector<std::string> uris;
    std::string startup;
  };
  static std::string* dir_;
  GTestDBus* bus_ = nullptr;
  GDBusConnection* fake_ = nullptr;
  guint owner_ = 0;
  bool owned_ = false;
  std::vector<Call> calls_;
};

std::string* GioDesktopTest::dir_ = nullptr;

TEST_F(GioDesktopTest, TheFileManagerIsAskedToShowTheItemByItsUri) {
  start_file_manager();
  // Spaces, a percent sign and bytes that are not UTF-8 travel escaped.
  EXPECT_EQ(reveal("/home/ann/my code/50%/node_modules\xff"), std::nullopt);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].method, "ShowItems");
  EXPECT_EQ(calls_[0].uris,
            std::vector<std::string>{"file:///home/ann/my%20code/50%25/node_modules%FF"});
  EXPECT_EQ(calls_[0].startup, "");
  EXPECT_FALSE(fs::is_symlink(fs::path(*dir_) / "opened")) << "the folder was opened as well";
}

TEST_F(GioDesktopTest, WithoutAFileManagerOnTheBusTheItemsFolderIsOpened) {
  const fs::path item = fs::path(*dir_) / "a folder" / "node_modules";
  fs::create_directories(item);
  EXPECT_EQ(reveal(item.string()), std::nullopt);
  const fs::path opened = fs::path(*dir_) / "opened";
  // The handler runs as a program of its own: wait for its link.
  ASSERT_TRUE(run_until([&] { return fs::is_symlink(opened); }));
  EXPECT_EQ(fs::read_symlink(opened), item.parent_path());
}

}  // namespace
}  // namespace trovella::shell
