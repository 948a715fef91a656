#pragma once

#include "gui/shell/notifier.h"

#include <gio/gio.h>

#include <string>

namespace quintarel::gui {

// Notifications through the session bus's org.freedesktop.Notifications. The bus is reached on the
// first notification; without a bus or a notification service nothing is shown and one warning is
// logged. Main thread only: the calls are asynchronous on GLib's main loop.
class DbusNotifier final : public Notifier {
public:
    explicit DbusNotifier(std::string appName);
    ~DbusNotifier() override;

    DbusNotifier(const DbusNotifier&) = delete;
    DbusNotifier& operator=(const DbusNotifier&) = delete;

    void notify(const std::string& title, const std::string& body) override;

private:
    static void onReply(GObject* source, GAsyncResult* result, gpointer self);
    void warnOnce(const char* why);

    std::string appName_;
    GDBusConnection* bus_ = nullptr;
    GCancellable* cancel_ = nullptr;
    bool connectTried_ = false;
    bool warned_ = false;
};

}  // namespace quintarel::gui
