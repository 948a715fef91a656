#pragma once

#include <webkit2/webkit2.h>

namespace quintarel::gui {

// The web view's storage, kept between runs in the user's data directory ($XDG_DATA_HOME/orvik-gui,
// or ~/.local/share/orvik-gui) with its cache in $XDG_CACHE_HOME/orvik-gui (or ~/.cache/orvik-gui).
// The page keeps the last user name in local storage there. The caller owns the returned reference.
WebKitWebsiteDataManager* createWebsiteDataManager();

}  // namespace quintarel::gui
