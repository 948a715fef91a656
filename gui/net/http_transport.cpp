#include "gui/net/http_transport.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace quintarel::gui {

namespace {

bool sameName(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

}  // namespace

void HttpHeaders::set(std::string_view name, std::string_view value) {
    remove(name);
    add(name, value);
}

void HttpHeaders::add(std::string_view name, std::string_view value) {
    fields_.emplace_back(std::string(name), std::string(value));
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
    for (const auto& [fieldName, value] : fields_) {
        if (sameName(fieldName, name)) {
            return value;
        }
    }
    return std::nullopt;
}

void HttpHeaders::remove(std::string_view name) {
    std::erase_if(fields_, [&](const auto& field) { return sameName(field.first, name); });
}

std::string requestErrorPrefix(const HttpRequest& request) {
    // Go's client names the method as "Get", "Post", "Delete".
    std::string method;
    for (std::size_t i = 0; i < request.method.size(); ++i) {
        auto c = static_cast<unsigned char>(request.method[i]);
        method.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
    }
    std::string_view url = request.url;
    url = url.substr(0, url.find_first_of("?#"));
    std::string prefix = method;
    prefix += " \"";
    prefix += url;
    prefix += '"';
    return prefix;
}

std::string answerTooLarge() {
    return "answer larger than " + std::to_string(kMaxAnswerBody) + " bytes";
}

bool isHttpToken(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    });
}

bool isHttpFieldValue(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace quintarel::gui
