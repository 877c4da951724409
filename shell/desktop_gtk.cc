// The desktop on Linux, through GIO: the home folder from GLib, an item shown
// by the file manager's D-Bus interface (org.freedesktop.FileManager1, which
// the common file managers provide and the bus may start on demand), else its
// folder opened with the default handler. Every call is asynchronous on the
// thread-default main context of the UI thread; no path passes through a
// command line of ours.
#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "shell/desktop.h"

namespace trovella::shell {

namespace {

constexpr const char* kFileManager = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
// Long enough for a file manager the bus starts for the call; the page waits
// on the answer, the UI thread does not.
constexpr int kCallTimeoutMs = 15000;

// One request, handed from callback to callback.
struct Request {
  std::string path;
  Revealed done;
  // Why the file manager's interface did not show it, for the final text.
  std::string why;
};

// Takes the error's message and frees it.
std::string message_of(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

void give_up(std::unique_ptr<Request> request, const std::string& why) {
  request->done("no file manager could be asked to show " + request->path + ": " + request->why +
                "; " + why);
}

void parent_opened(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Request> request(static_cast<Request*>(data));
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &error)) {
    request->done(std::nullopt);
    return;
  }
  give_up(std::move(request), message_of(error));
}

// Without the interface the folder holding the item is opened instead, by
// whatever opens folders on this desktop.
void open_parent(std::unique_ptr<Request> request) {
  gchar* parent = g_path_get_dirname(request->path.c_str());
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(parent, nullptr, &error);
  g_free(parent);
  if (uri == nullptr) {
    give_up(std::move(request), message_of(error));
    return;
  }
  g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, parent_opened, request.release());
  g_free(uri);
}

void item_shown(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Request> request(static_cast<Request*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    request->done(std::nullopt);
    return;
  }
  request->why = kFileManager + std::string(": ") + message_of(error);
  open_parent(std::move(request));
}

void bus_ready(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Request> request(static_cast<Request*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (bus == nullptr) {
    request->why = "no session bus: " + message_of(error);
    open_parent(std::move(request));
    return;
  }
  gchar* uri = g_filename_to_uri(request->path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    g_object_unref(bus);
    give_up(std::move(request), message_of(error));
    return;
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri);
  g_free(uri);
  // No startup id: the program starts nothing that could carry one.
  g_dbus_connection_call(bus, kFileManager, kFileManagerPath, kFileManager, "ShowItems",
                         g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         kCallTimeoutMs, nullptr, item_shown, request.release());
  g_object_unref(bus);
}

}  // namespace

Desktop platform_desktop() {
  Desktop desktop;
  if (const gchar* home = g_get_home_dir(); home != nullptr && home[0] != '\0') {
    desktop.home = home;
  }
  desktop.reveal = [](std::string path, Revealed done) {
    auto request = std::make_unique<Request>(Request{std::move(path), std::move(done), {}});
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, bus_ready, request.release());
  };
  return desktop;
}

}  // namespace trovella::shell
