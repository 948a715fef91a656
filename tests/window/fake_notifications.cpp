// A notification service for the window tests: owns org.freedesktop.Notifications on the session bus
// named by DBUS_SESSION_BUS_ADDRESS, appends each Notify call to a file as one JSON line
// {"app", "titulo", "texto"}, and creates the ready file once the name is its own.
//
// Usage: fake_notifications <record file> <ready file>
#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// The argument types, in order, make up the signatures that GDBus checks before onCall runs:
// Notify takes (susssasa{sv}i) and gives back (u). A call with other types gets its error from
// GDBus itself, so onCall can unpack the parameters without checking them.
constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  </interface>
</node>)";

struct Service {
    std::string record;
    std::string ready;
    guint32 lastId = 0;
};

// Whatever is not GetCapabilities is taken for Notify, which holds while the XML declares just
// these two; a method added there needs a branch of its own here.
void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer data) {
    auto& service = *static_cast<Service*>(data);
    if (std::string(method) == "GetCapabilities") {
        const gchar* capabilities[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
        return;
    }
    const gchar* app = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    // The & strings are borrowed from parameters and must not be freed; the null places skip
    // values that the record leaves out.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, nullptr, nullptr, &summary, &body, nullptr, nullptr,
                  nullptr);
    nlohmann::json line{{"app", app}, {"titulo", summary}, {"texto", body}};
    // The temporary stream closes at the end of this statement, so the line is in the file before
    // the caller gets its reply. dump() escapes line breaks, so a text of two lines still takes
    // one line of the record.
    std::ofstream(service.record, std::ios::app) << line.dump() << '\n';
    // Incremented before use: the first reply carries 1, the next 2.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++service.lastId));
}

void onNameAcquired(GDBusConnection*, const gchar*, gpointer data) {
    std::ofstream(static_cast<Service*>(data)->ready) << "listo\n";
}

// GDBus calls this both when the name is refused and when it is lost later.
void onNameLost(GDBusConnection*, const gchar*, gpointer) {
    std::fprintf(stderr, "fake_notifications: the name is not ours\n");
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fake_notifications <record file> <ready file>\n");
        return 2;
    }
    Service service{argv[1], argv[2]};
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "fake_notifications: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    GDBusInterfaceVTable vtable{&onCall, nullptr, nullptr, {}};
    // The object is registered before the name is asked for, so a client that finds the name also
    // finds the object.
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, &service,
                                      nullptr, nullptr);
    g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, &onNameAcquired,
                                 &onNameLost, &service, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
