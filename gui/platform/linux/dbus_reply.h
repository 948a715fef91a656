#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>

namespace quintarel::gui {

// Finishes an asynchronous D-Bus call: its error's message when it failed, none when it was answered
// or cancelled (the caller is going away).
inline std::optional<std::string> dbusCallFailure(GObject* source, GAsyncResult* result) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) {
        g_variant_unref(reply);
        return std::nullopt;
    }
    std::optional<std::string> failure;
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        failure = error->message;
    }
    g_error_free(error);
    return failure;
}

}  // namespace quintarel::gui
