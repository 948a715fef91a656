#include "gui/protocol/coordinator_urls.h"
#include "gui/protocol/hello.h"
#include "gui/protocol/url_encoding.h"

#include <gtest/gtest.h>

namespace quintarel::gui {
namespace {

struct EncodingCase {
    std::string input;
    std::string query;
    std::string segment;
};

TEST(UrlEncoding, QueryValuesAndPathSegments) {
    const EncodingCase cases[] = {
        {"ABCD", "ABCD", "ABCD"},
        {"a-b_c.d~e", "a-b_c.d~e", "a-b_c%2Ed~e"},
        {"a b", "a+b", "a%20b"},
        {"k+/k=", "k%2B%2Fk%3D", "k%2B%2Fk%3D"},
        {"?&#%", "%3F%26%23%25", "%3F%26%23%25"},
        {"..", "..", "%2E%2E"},
        {"a/b", "a%2Fb", "a%2Fb"},
        {"\xc3\xb1", "%C3%B1", "%C3%B1"},
        {std::string("\0\n", 2), "%00%0A", "%00%0A"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapeQueryValue(c.input), c.query) << c.input;
        EXPECT_EQ(escapePathSegment(c.input), c.segment) << c.input;
    }
}

TEST(CoordinatorUrls, EveryRequestForm) {
    const std::string base = "https://api.example.net";
    const std::string key = "ab+/cd==";
    EXPECT_EQ(createURL(base), "https://api.example.net/crear");
    EXPECT_EQ(joinURL(base, "AB12"), "https://api.example.net/unirse/AB12");
    EXPECT_EQ(stateURL("http://192.0.2.10:8000", "ZZ99"), "http://192.0.2.10:8000/estado/ZZ99");
    EXPECT_EQ(watchURL(base, "ZZ99", 18446744073709551615u),
              "https://api.example.net/estado/ZZ99?esperar=18446744073709551615");
    EXPECT_EQ(leaveURL(base, "AB12", key), "https://api.example.net/cerrar/AB12?pubkey=ab%2B%2Fcd%3D%3D");
    EXPECT_EQ(closeURL(base, "AB12", "tok en"), "https://api.example.net/cerrar/AB12?admin_token=tok+en");
    EXPECT_EQ(expelURL(base, "AB12", "t&k", key),
              "https://api.example.net/cerrar/AB12?admin_token=t%26k&pubkey=ab%2B%2Fcd%3D%3D");
}

TEST(CoordinatorUrls, RoomCodeStaysOnePathSegment) {
    EXPECT_EQ(joinURL("http://h", "../x?y#z"), "http://h/unirse/%2E%2E%2Fx%3Fy%23z");
    EXPECT_EQ(leaveURL("http://h", "A/B", "k"), "http://h/cerrar/A%2FB?pubkey=k");
}

TEST(HelloDatagram, LayoutAndLength) {
    const std::string key(44, 'K');
    EXPECT_EQ(helloDatagram("AB12", "HOST", "pk", "tok"), "Quintarel_HELLO:AB12:HOST:pk:tok");
    EXPECT_EQ(helloDatagram("AB12", "HOST", key, "").size(), 71u);
    EXPECT_EQ(helloDatagram("AB12", "CLIENTE", key, "0123456789").size(), 74u + 10u);
}

}  // namespace
}  // namespace quintarel::gui
