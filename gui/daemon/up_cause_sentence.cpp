#include "gui/daemon/up_cause_sentence.h"

#include "common/up_cause.h"

#include <array>
#include <utility>

namespace quintarel::gui {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kSentences = {{
    {up_cause::kDriverMissing,
     "El servicio Quintarel está en marcha, pero falta el archivo del controlador del túnel (wintun.dll) en la "
     "carpeta de instalación de Quintarel. Reinstala Quintarel para reponerlo y vuelve a intentarlo."},
    {up_cause::kDriverUnusable,
     "El servicio Quintarel está en marcha, pero el archivo del controlador del túnel (wintun.dll) de la carpeta "
     "de instalación de Quintarel está dañado o no es el correcto. Reinstala Quintarel para reponerlo y vuelve a "
     "intentarlo."},
    {up_cause::kAdapterRefused,
     "El servicio Quintarel está en marcha, pero el sistema no le dejó crear el adaptador de red del túnel. "
     "Reinicia el equipo y vuelve a intentarlo; si sigue pasando, reinstala Quintarel."},
    {up_cause::kAddressNotApplied,
     "El servicio Quintarel abrió el túnel, pero el sistema no le dio su dirección en la sala. Vuelve a "
     "intentarlo; si sigue pasando, reinicia el equipo."},
    {up_cause::kMtuNotApplied,
     "El servicio Quintarel abrió el túnel, pero el sistema no aceptó su tamaño de paquete (MTU) y los paquetes "
     "grandes no pasarían. Vuelve a intentarlo; si sigue pasando, reinicia el equipo."},
}};

}  // namespace

std::optional<std::string> upCauseSentence(std::string_view cause) {
    for (const auto& [code, sentence] : kSentences) {
        if (code == cause) {
            return std::string(sentence);
        }
    }
    return std::nullopt;
}

}  // namespace quintarel::gui
