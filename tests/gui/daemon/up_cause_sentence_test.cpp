#include "gui/daemon/up_cause_sentence.h"

#include "common/up_cause.h"

#include <gtest/gtest.h>

#include <set>

namespace quintarel::gui {
namespace {

// Every cause the daemon names has a sentence of its own that says the service runs, and what to do.
TEST(UpCauseSentence, EachCauseHasItsOwnSentence) {
    struct Case {
        std::string_view cause;
        std::string_view says;  // a part that names what went wrong
        std::string_view todo;  // the part that says what to do
    };
    const Case cases[] = {
        {up_cause::kDriverMissing, "falta el archivo del controlador del túnel (wintun.dll)", "Reinstala Quintarel"},
        {up_cause::kDriverUnusable, "está dañado o no es el correcto", "Reinstala Quintarel"},
        {up_cause::kAdapterRefused, "no le dejó crear el adaptador de red", "Reinicia el equipo"},
        {up_cause::kAddressNotApplied, "no le dio su dirección en la sala", "reinicia el equipo"},
        {up_cause::kMtuNotApplied, "tamaño de paquete (MTU)", "reinicia el equipo"},
    };
    std::set<std::string> seen;
    for (const Case& c : cases) {
        auto sentence = upCauseSentence(c.cause);
        ASSERT_TRUE(sentence) << c.cause;
        EXPECT_TRUE(sentence->starts_with("El servicio Quintarel ")) << *sentence;
        EXPECT_NE(sentence->find(c.says), std::string::npos) << *sentence;
        EXPECT_NE(sentence->find(c.todo), std::string::npos) << *sentence;
        EXPECT_TRUE(sentence->ends_with(".")) << *sentence;
        EXPECT_TRUE(seen.insert(*sentence).second) << "one sentence per cause: " << c.cause;
    }
}

TEST(UpCauseSentence, NoneForNoCauseOrOneNotKnown) {
    for (std::string_view cause : {"", "driver", "DRIVER-MISSING", "driver-missing ", "a-later-cause"}) {
        EXPECT_FALSE(upCauseSentence(cause)) << cause;
    }
}

}  // namespace
}  // namespace quintarel::gui
