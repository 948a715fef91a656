#include "gui/platform/linux/website_data.h"

namespace quintarel::gui {

namespace {

constexpr const char* kDirectoryName = "orvik-gui";

}  // namespace

WebKitWebsiteDataManager* createWebsiteDataManager() {
    gchar* data = g_build_filename(g_get_user_data_dir(), kDirectoryName, nullptr);
    gchar* cache = g_build_filename(g_get_user_cache_dir(), kDirectoryName, nullptr);
    WebKitWebsiteDataManager* manager =
        webkit_website_data_manager_new("base-data-directory", data, "base-cache-directory", cache, nullptr);
    g_free(cache);
    g_free(data);
    return manager;
}

}  // namespace quintarel::gui
