#include "gui/platform/linux/dbus_notifier.h"

#include "common/logger.h"
#include "gui/platform/linux/dbus_reply.h"

namespace quintarel::gui {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// Shown for the default time the desktop chooses.
constexpr gint32 kDefaultTimeout = -1;

// The body as text in the notification markup: only &, < and > escaped, the entities every service
// that reads markup knows (some read no others, and would show a quote's entity as written).
std::string markupText(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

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
    const std::string escaped = markupText(body);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", appName_.c_str(), guint32{0}, "", title.c_str(),
                                         escaped.c_str(), &actions, &hints, kDefaultTimeout);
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
