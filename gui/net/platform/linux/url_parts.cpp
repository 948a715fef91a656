#include "gui/net/url_parts.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

namespace quintarel::gui {

namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, 0) != CURLUE_OK) {
        return std::nullopt;
    }
    std::string value = text;
    curl_free(text);
    return value;
}

}  // namespace

std::optional<UrlParts> splitUrl(std::string_view text) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    auto scheme = part(url.get(), CURLUPART_SCHEME);
    auto host = part(url.get(), CURLUPART_HOST);
    if (!scheme || !host) {
        return std::nullopt;
    }
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
        *host = host->substr(1, host->size() - 2);
    }
    for (char& c : *scheme) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return UrlParts{std::move(*scheme), std::move(*host)};
}

}  // namespace quintarel::gui
