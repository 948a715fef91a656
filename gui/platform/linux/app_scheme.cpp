#include "gui/platform/linux/app_scheme.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <memory>
#include <string>

namespace quintarel::gui {

namespace {

constexpr std::string_view kNotFound = "No encontrado";

struct SchemeData {
    std::span<const PageFile> page;
};

void respond(WebKitURISchemeRequest* request, int status, std::string_view mimeType, std::string_view body) {
    // The body lives in the program's static data (the page, or kNotFound), so the stream can borrow it.
    GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    std::string type(mimeType);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // The page's own fetches see the type too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

bool isOwnHost(const char* uri) {
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr) {
        return false;
    }
    const char* host = g_uri_get_host(parsed);
    bool own = host != nullptr && std::string_view(host) == "localhost";
    g_uri_unref(parsed);
    return own;
}

void handleRequest(WebKitURISchemeRequest* request, gpointer data) {
    const auto& scheme = *static_cast<const SchemeData*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<PageFile> file;
    if (path != nullptr && isOwnHost(webkit_uri_scheme_request_get_uri(request))) {
        file = findPageFile(scheme.page, path);
    }
    if (file) {
        respond(request, 200, file->mimeType, file->content);
    } else {
        respond(request, 404, "text/plain; charset=utf-8", kNotFound);
    }
}

void deleteSchemeData(gpointer data) {
    std::unique_ptr<SchemeData>(static_cast<SchemeData*>(data));
}

}  // namespace

std::optional<PageFile> findPageFile(std::span<const PageFile> page, std::string_view path) {
    if (path == "/") {
        path = "/index.html";
    }
    for (const PageFile& file : page) {
        if (file.path == path) {
            return file;
        }
    }
    return std::nullopt;
}

void registerAppScheme(WebKitWebContext* context, std::span<const PageFile> page) {
    auto data = std::make_unique<SchemeData>(SchemeData{page});
    webkit_web_context_register_uri_scheme(context, "app", &handleRequest, data.release(), &deleteSchemeData);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
}

}  // namespace quintarel::gui
