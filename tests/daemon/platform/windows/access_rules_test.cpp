#include "daemon/platform/windows/access_rules.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

namespace quintarel::daemon::windows_backend {
namespace {

TEST(AccessRules, WhoElseMayChangeAProgramFolder) {
    struct Case {
        const wchar_t* rules;
        bool othersMayChange;
    };
    const Case cases[] = {
        // Program Files: the installer service owns it, administrators change it, users read it.
        {L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
         L"D:P(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)(A;;FA;;;SY)(A;;FA;;;BA)"
         L"(A;;0x1200a9;;;BU)",
         false},
        {L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFX;;;AU)", false},
        // A folder of the user's own: the user owns it.
        {L"O:S-1-5-21-1-2-3-1001D:P(A;;FA;;;SY)(A;;FA;;;BA)", true},
        // Top of a drive: signed-in users may add files and folders.
        {L"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x6;;;AU)", true},
        {L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x40;;;BU)", true},
        {L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;WD;;;WD)", true},
        // What users get on what is created below, not on the folder itself.
        {L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;OICIIO;FA;;;BU)", false},
        // No rules at all: everyone may do everything.
        {L"O:BA", true},
        {L"O:BAD:P", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rules, c.rules + std::wcslen(c.rules)));
        auto rules = AccessRules::fromText(c.rules);
        ASSERT_TRUE(rules) << rules.error();
        EXPECT_EQ(!rules->changeableByOthers().empty(), c.othersMayChange);
    }
}

TEST(AccessRules, NamesAnAccountOrGivesItsSid) {
    auto rules = AccessRules::fromText(L"O:S-1-5-21-1-2-3-1001D:P");
    ASSERT_TRUE(rules);
    EXPECT_EQ(rules->changeableByOthers(), "S-1-5-21-1-2-3-1001");
    auto builtin = AccessRules::fromText(L"O:BAD:P(A;;FA;;;BU)");
    ASSERT_TRUE(builtin);
    EXPECT_NE(builtin->changeableByOthers().find("Users"), std::string::npos);
}

TEST(AccessRules, TextThatIsNoRulesIsAnError) {
    auto rules = AccessRules::fromText(L"D:(X;;;)");
    ASSERT_FALSE(rules);
    EXPECT_NE(rules.error().find("access rules D:(X;;;)"), std::string::npos);
}

}  // namespace
}  // namespace quintarel::daemon::windows_backend
