#include "gui/platform/linux/status_notifier_tray.h"

#include "common/logger.h"
#include "gui/platform/linux/dbus_reply.h"

#include <fmt/format.h>
#include <unistd.h>

namespace quintarel::gui {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
// The menu's entries: the room's code (shown, not pickable) and "Desconectar".
constexpr gint32 kCodeEntry = 1;
constexpr gint32 kLeaveEntry = 2;

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
    <signal name="NewToolTip"/>
    <signal name="NewTitle"/>
    <signal name="NewStatus"><arg type="s"/></signal>
  </interface>
</node>)xml";

constexpr const char* kMenuXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="Status" type="s" access="read"/>
    <method name="GetLayout">
      <arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="as" direction="in"/>
      <arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" direction="in"/><arg type="as" direction="in"/><arg type="a(ia{sv})" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="u" direction="in"/>
    </method>
    <method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
    <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
  </interface>
</node>)xml";

GVariant* entry(gint32 id, const std::string& label, bool enabled) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "label", g_variant_new_string(label.c_str()));
    g_variant_builder_add(&properties, "{sv}", "enabled", g_variant_new_boolean(enabled));
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    return g_variant_new("(ia{sv}av)", id, &properties, &children);
}

}  // namespace

StatusNotifierTray::StatusNotifierTray(std::function<void()> onLeave)
    : onLeave_(std::move(onLeave)), cancel_(g_cancellable_new()) {}

StatusNotifierTray::~StatusNotifierTray() {
    g_cancellable_cancel(cancel_);
    if (name_ != 0) {
        g_bus_unown_name(name_);
    }
    if (bus_ != nullptr) {
        if (itemObject_ != 0) {
            g_dbus_connection_unregister_object(bus_, itemObject_);
        }
        if (menuObject_ != 0) {
            g_dbus_connection_unregister_object(bus_, menuObject_);
        }
        g_object_unref(bus_);
    }
    if (itemInfo_ != nullptr) {
        g_dbus_node_info_unref(itemInfo_);
    }
    if (menuInfo_ != nullptr) {
        g_dbus_node_info_unref(menuInfo_);
    }
    g_object_unref(cancel_);
}

void StatusNotifierTray::show(const std::string& code) {
    code_ = code;
    shown_ = true;
    if (!tried_) {
        tried_ = true;
        if (!exportObjects()) {
            return;
        }
        g_dbus_connection_call(bus_, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", busName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                               cancel_, &StatusNotifierTray::onRegistered, this);
        return;
    }
    emitChanged();
}

void StatusNotifierTray::hide() {
    shown_ = false;
    emitChanged();
}

bool StatusNotifierTray::exportObjects() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus_ == nullptr) {
        logf("[INFO] Sin icono en la bandeja: no hay bus de sesión ({})", error->message);
        g_error_free(error);
        return false;
    }
    itemInfo_ = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    menuInfo_ = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
    static const GDBusInterfaceVTable itemTable{
        &StatusNotifierTray::onItemCall, &StatusNotifierTray::onItemProperty, nullptr, {}};
    static const GDBusInterfaceVTable menuTable{
        &StatusNotifierTray::onMenuCall, &StatusNotifierTray::onMenuProperty, nullptr, {}};
    itemObject_ = g_dbus_connection_register_object(bus_, kItemPath, itemInfo_->interfaces[0], &itemTable, this,
                                                    nullptr, nullptr);
    menuObject_ = g_dbus_connection_register_object(bus_, kMenuPath, menuInfo_->interfaces[0], &menuTable, this,
                                                    nullptr, nullptr);
    busName_ = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
    name_ = g_bus_own_name_on_connection(bus_, busName_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                         nullptr);
    return itemObject_ != 0 && menuObject_ != 0;
}

void StatusNotifierTray::onRegistered(GObject* source, GAsyncResult* result, gpointer) {
    if (auto failure = dbusCallFailure(source, result)) {
        logf("[INFO] Sin icono en la bandeja: el escritorio no tiene bandeja de iconos ({})", *failure);
    }
}

void StatusNotifierTray::emitChanged() {
    if (bus_ == nullptr) {
        return;
    }
    ++revision_;
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, "NewStatus",
                                  g_variant_new("(s)", shown_ ? "Active" : "Passive"), nullptr);
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, "NewToolTip", nullptr, nullptr);
    g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                  g_variant_new("(ui)", revision_, 0), nullptr);
}

GVariant* StatusNotifierTray::property(const char* name) const {
    const std::string_view wanted(name);
    if (wanted == "Category") {
        return g_variant_new_string("Communications");
    }
    if (wanted == "Id") {
        return g_variant_new_string("quintarel");
    }
    if (wanted == "Title") {
        return g_variant_new_string("Quintarel");
    }
    if (wanted == "Status") {
        return g_variant_new_string(shown_ ? "Active" : "Passive");
    }
    if (wanted == "IconName") {
        return g_variant_new_string("network-workgroup");
    }
    if (wanted == "ToolTip") {
        GVariantBuilder pixmaps;
        g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
        std::string text = "Sala " + code_;
        return g_variant_new("(sa(iiay)ss)", "network-workgroup", &pixmaps, "Quintarel", text.c_str());
    }
    if (wanted == "Menu") {
        return g_variant_new_object_path(kMenuPath);
    }
    if (wanted == "ItemIsMenu") {
        return g_variant_new_boolean(TRUE);
    }
    return nullptr;
}

GVariant* StatusNotifierTray::layout() const {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "children-display", g_variant_new_string("submenu"));
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&children, "v", entry(kCodeEntry, "Sala " + code_, false));
    g_variant_builder_add(&children, "v", entry(kLeaveEntry, "Desconectar", true));
    return g_variant_new("(u(ia{sv}av))", revision_, 0, &properties, &children);
}

void StatusNotifierTray::onItemCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                                    GDBusMethodInvocation* invocation, gpointer) {
    // A click shows the menu; the icon has nothing else to do.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusNotifierTray::onItemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                             const gchar* name, GError** error, gpointer self) {
    GVariant* value = static_cast<StatusNotifierTray*>(self)->property(name);
    if (value == nullptr) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "sin la propiedad %s", name);
    }
    return value;
}

void StatusNotifierTray::onMenuCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto& tray = *static_cast<StatusNotifierTray*>(self);
    const std::string_view called(method);
    if (called == "GetLayout") {
        g_dbus_method_invocation_return_value(invocation, tray.layout());
    } else if (called == "GetGroupProperties") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new_parsed("(@a(ia{sv}) [],)"));
    } else if (called == "AboutToShow") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else {
        gint32 id = 0;
        const gchar* kind = nullptr;
        g_variant_get(parameters, "(i&svu)", &id, &kind, nullptr, nullptr);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (id == kLeaveEntry && std::string_view(kind) == "clicked" && tray.shown_) {
            tray.onLeave_();
        }
    }
}

GVariant* StatusNotifierTray::onMenuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                             const gchar* name, GError** error, gpointer) {
    const std::string_view wanted(name);
    if (wanted == "Version") {
        return g_variant_new_uint32(3);
    }
    if (wanted == "Status") {
        return g_variant_new_string("normal");
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "sin la propiedad %s", name);
    return nullptr;
}

}  // namespace quintarel::gui
