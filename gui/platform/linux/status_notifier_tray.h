#pragma once

#include "gui/shell/tray.h"

#include <gio/gio.h>

#include <functional>
#include <string>

namespace quintarel::gui {

// The tray icon as a StatusNotifierItem on the session bus, with its menu over com.canonical.dbusmenu.
// It registers with the desktop's org.kde.StatusNotifierWatcher; without a bus or a watcher there is
// no icon and one line is logged. Main thread only.
class StatusNotifierTray final : public Tray {
public:
    // `onLeave` runs, on the main thread, when the menu's "Desconectar" is picked.
    explicit StatusNotifierTray(std::function<void()> onLeave);
    ~StatusNotifierTray() override;

    StatusNotifierTray(const StatusNotifierTray&) = delete;
    StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

    void show(const std::string& code) override;
    void hide() override;

private:
    bool exportObjects();
    void emitChanged();
    GVariant* property(const char* name) const;
    GVariant* layout() const;

    static void onItemCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* onItemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                    GError** error, gpointer self);
    static void onMenuCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* onMenuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                    GError** error, gpointer self);
    static void onRegistered(GObject* source, GAsyncResult* result, gpointer);

    std::function<void()> onLeave_;
    std::string code_;
    bool shown_ = false;
    bool tried_ = false;
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* itemInfo_ = nullptr;
    GDBusNodeInfo* menuInfo_ = nullptr;
    GCancellable* cancel_ = nullptr;
    guint itemObject_ = 0;
    guint menuObject_ = 0;
    guint name_ = 0;
    std::string busName_;
    guint32 revision_ = 1;
};

}  // namespace quintarel::gui
