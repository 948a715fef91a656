#include "gui/platform/linux/dbus_notifier.h"

#include "common/logger.h"
#include "gui/platform/linux/dbus_reply.h"

namespace quintarel::gui {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// Shown for the default time the desktop chooses.
constexpr gint32 kDefaultTimeout = -1;

}  // namespace

DbusNotifier::DbusNotifier(std::string appName) : appName_(std::move(appName)), cancel_(g_cancellable_new()) {}

DbusNotifier::~DbusNotifier() {
    // Replies still on their way find the call cancelled and do not touch this object.
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
    if (bus_ != nullptr) {
        g_object_unref(bus_);
    }
}

void DbusNotifier::notify(const std::string& title, const std::string& body) {
    if (!connectTried_) {
        connectTried_ = true;
        GError* error = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus_ == nullptr) {
            logf("[WARN] Sin notificaciones del escritorio: no hay bus de sesión ({})", error->message);
            g_error_free(error);
            warned_ = true;
        }
    }
    if (bus_ == nullptr) {
        return;
    }
    // Services that read markup in the body would take a member's name for markup.
    gchar* escaped = g_markup_escape_text(body.c_str(), -1);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", appName_.c_str(), guint32{0}, "", title.c_str(), escaped,
                                         &actions, &hints, kDefaultTimeout);
    g_free(escaped);
    g_dbus_connection_call(bus_, kService, kPath, kService, "Notify", parameters, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, cancel_, &DbusNotifier::onReply, this);
}

void DbusNotifier::onReply(GObject* source, GAsyncResult* result, gpointer self) {
    if (auto failure = dbusCallFailure(source, result)) {
        static_cast<DbusNotifier*>(self)->warnOnce(failure->c_str());
    }
}

void DbusNotifier::warnOnce(const char* why) {
    if (!warned_) {
        warned_ = true;
        logf("[WARN] El escritorio no mostró una notificación: {}", why);
    }
}

}  // namespace quintarel::gui
