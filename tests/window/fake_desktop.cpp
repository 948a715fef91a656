// The desktop's side for the window tests, on the session bus named by DBUS_SESSION_BUS_ADDRESS:
// - a notification service (org.freedesktop.Notifications) that appends each Notify call to the record
//   file as one JSON line {"app", "titulo", "texto"};
// - a tray watcher (org.kde.StatusNotifierWatcher) that, when an icon registers, reads its tip and its
//   menu, records them as {"tip", "menu"}, and picks the menu's "Desconectar" as a user would.
// The ready file is created once both names are its own.
//
// Usage: fake_desktop <record file> <ready file>
#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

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

constexpr const char* kWatcherInterface = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  </interface>
</node>)";

struct Service {
    std::string record;
    std::string ready;
    guint32 lastId = 0;
    int names = 0;
};

void record(const Service& service, const nlohmann::json& line) {
    std::ofstream(service.record, std::ios::app) << line.dump() << '\n';
}

GVariant* callItem(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
                   GVariant* parameters) {
    return g_dbus_connection_call_sync(bus, name, path, interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                       5000, nullptr, nullptr);
}

// Reads the registered icon's tip and menu, then picks the menu's entry labelled "Desconectar".
void visitIcon(GDBusConnection* bus, const Service& service, const char* name) {
    nlohmann::json line{{"tip", nullptr}, {"menu", nlohmann::json::array()}};
    if (GVariant* tip = callItem(bus, name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"))) {
        GVariant* value = nullptr;
        g_variant_get(tip, "(v)", &value);
        const gchar* text = nullptr;
        g_variant_get(value, "(&s@a(iiay)&s&s)", nullptr, nullptr, nullptr, &text);
        line["tip"] = text;
        g_variant_unref(value);
        g_variant_unref(tip);
    }
    const char* leave = nullptr;
    gint32 leaveId = 0;
    GVariant* layout =
        callItem(bus, name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", g_variant_new_parsed("(0, -1, @as [])"));
    if (layout != nullptr) {
        GVariant* children = nullptr;
        g_variant_get(layout, "(u(i@a{sv}@av))", nullptr, nullptr, nullptr, &children);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            gint32 id = 0;
            GVariant* properties = nullptr;
            g_variant_get(child, "(i@a{sv}@av)", &id, &properties, nullptr);
            const gchar* label = "";
            g_variant_lookup(properties, "label", "&s", &label);
            line["menu"].push_back(label);
            if (std::string(label) == "Desconectar") {
                leave = "Desconectar";
                leaveId = id;
            }
            g_variant_unref(properties);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(layout);
    }
    record(service, line);
    if (leave != nullptr) {
        GVariant* done = callItem(bus, name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", leaveId, "clicked", g_variant_new_int32(0), 0u));
        if (done != nullptr) {
            g_variant_unref(done);
        }
    }
}

void onWatcherCall(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar*,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    const gchar* item = nullptr;
    g_variant_get(parameters, "(&s)", &item);
    // An icon may name itself by its bus name or by its object path on the caller's connection.
    std::string name = item[0] == '/' ? std::string(sender) : std::string(item);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    visitIcon(bus, *static_cast<Service*>(data), name.c_str());
}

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
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, nullptr, nullptr, &summary, &body, nullptr, nullptr,
                  nullptr);
    record(service, {{"app", app}, {"titulo", summary}, {"texto", body}});
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++service.lastId));
}

void onNameAcquired(GDBusConnection*, const gchar*, gpointer data) {
    auto& service = *static_cast<Service*>(data);
    if (++service.names == 2) {
        std::ofstream(service.ready) << "listo\n";
    }
}

void onNameLost(GDBusConnection*, const gchar*, gpointer) {
    std::fprintf(stderr, "fake_desktop: a name is not ours\n");
    std::exit(1);
}

// Serves the one interface of `xml` at `path` and asks for the bus name `name`; the program lives as
// long as both, so nothing is given back.
void serve(GDBusConnection* bus, const char* xml, const char* path, const char* name,
           GDBusInterfaceMethodCallFunc onMethod, Service& service) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    const GDBusInterfaceVTable table{onMethod, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, path, node->interfaces[0], &table, &service, nullptr, nullptr);
    g_bus_own_name_on_connection(bus, name, G_BUS_NAME_OWNER_FLAGS_NONE, &onNameAcquired, &onNameLost, &service,
                                 nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fake_desktop <record file> <ready file>\n");
        return 2;
    }
    Service service{argv[1], argv[2]};
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "fake_desktop: %s\n", error->message);
        return 1;
    }
    serve(bus, kInterface, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", &onCall, service);
    serve(bus, kWatcherInterface, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", &onWatcherCall, service);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
