#include "gui/app/app.h"

#include "gui/app/platform/private_file.h"
#include "gui/net/http_clients.h"

#include <fmt/format.h>

namespace quintarel::gui {

using nlohmann::json;

AppDependencies AppDependencies::production(Settings settings) {
    AppDependencies deps;
    deps.sharedHttpClient = [apiKey = settings.apiKey] { return makeSharedHttpClient(apiKey); };
    deps.publicIpClient = [] { return makePublicIpClient(); };
    deps.resolver = makeSystemResolver();
    deps.baseURLForServer = [](const ServerList& servers, std::string_view serverId) {
        return ::quintarel::gui::baseURLForServer(servers, serverId);
    };
    deps.settings = std::move(settings);
    if (auto state = platform::userStateDirectory()) {
        deps.sessionFile = *state / "session.json";
    }
    return deps;
}

json ResultadoConexion::toJson() const {
    json out = {{"ok", OK}, {"codigo", Codigo}, {"virtual_ip", VirtualIP}};
    if (!Error.empty()) {
        out["error"] = Error;
    }
    return out;
}

json EstadoSala::toJson() const {
    json members = json::array();
    for (const auto& peer : Miembros) {
        json member = {{"pubkey", peer.Pubkey},  {"nombre", peer.Nombre}, {"virtual_ip", peer.VirtualIP},
                       {"endpoint", peer.Endpoint}, {"rol", peer.Rol},     {"es_yo", peer.EsYo}};
        if (peer.EnLinea) {
            member["en_linea"] = *peer.EnLinea;
        }
        if (peer.Ruta) {
            member["ruta"] = *peer.Ruta;
        }
        if (peer.LatenciaMs) {
            member["latencia_ms"] = *peer.LatenciaMs;
        }
        members.push_back(std::move(member));
    }
    return {{"codigo", Codigo}, {"miembros", std::move(members)}};
}

App::App(AppDependencies dependencies)
    : deps_(std::move(dependencies)),
      servers_{deps_.settings.primaryHost, deps_.settings.secondaryAddr},
      shared_(std::make_shared<Shared>()),
      sessionRecord_(deps_.sessionFile) {}

App::~App() {
    stopAllPolling();
}

std::string App::TokenSlot::load() const {
    std::lock_guard lock(app_.mu());
    return app_.daemonToken_;
}

void App::TokenSlot::store(std::string token) {
    std::lock_guard lock(app_.mu());
    app_.daemonToken_ = std::move(token);
}

void App::waitForStartup() {
    std::unique_lock lock(mu());
    stateCv_.wait(lock, [this] { return started_; });
}

void App::emit(std::string_view name, const json& data) {
    EventEmitter emitter;
    {
        std::lock_guard lock(mu());
        emitter = ctx_;
    }
    if (emitter) {
        emitter(std::string(name), data);
    }
}

json App::ObtenerInfo() {
    // After startup, whose public-IP lookup it waits for: before it there is nothing to wait on yet.
    waitForStartup();
    esperarIP();
    std::lock_guard lock(mu());
    return {{"pubkey", pubKey_},
            {"local_ip", localIP_},
            {"public_ip", shared_->myPublicIP},
            {"api_base", apiBase_},
            {"server", servidorActual_}};
}

json App::ObtenerEstadoSesion() {
    waitForStartup();
    std::lock_guard lock(mu());
    if (!sesionActiva_) {
        return {{"conectado", false}};
    }
    return {{"conectado", true},
            {"codigo", codigoActual_},
            {"virtual_ip", virtualIPActual_},
            {"rol", rol_},
            {"nombre", nombreActual_}};
}

namespace {

// The page's arguments: exactly `count` texts.
Result<std::vector<std::string>> textArguments(std::string_view method, const json& args, std::size_t count) {
    if (!args.is_array() || args.size() != count) {
        return fail(fmt::format("{} espera {} argumento(s)", method, count));
    }
    std::vector<std::string> texts;
    for (const auto& arg : args) {
        if (!arg.is_string()) {
            return fail(fmt::format("{}: los argumentos deben ser textos", method));
        }
        texts.push_back(arg.get<std::string>());
    }
    return texts;
}

}  // namespace

Result<json> App::call(std::string_view method, const json& args) {
    struct Binding {
        std::string_view name;
        std::size_t arguments;
        std::function<json(App&, const std::vector<std::string>&)> run;
    };
    static const Binding bindings[] = {
        {"ObtenerInfo", 0, [](App& app, const auto&) { return app.ObtenerInfo(); }},
        {"ObtenerEstadoSesion", 0, [](App& app, const auto&) { return app.ObtenerEstadoSesion(); }},
        {"CambiarServidor", 1, [](App& app, const auto& a) { return app.CambiarServidor(a[0]); }},
        {"CrearMundo", 1, [](App& app, const auto& a) { return app.CrearMundo(a[0]).toJson(); }},
        {"UnirseAMundo", 2, [](App& app, const auto& a) { return app.UnirseAMundo(a[0], a[1]).toJson(); }},
        {"Desconectar", 0, [](App& app, const auto&) { return app.Desconectar(); }},
        {"ExpulsarCliente", 1, [](App& app, const auto& a) { return app.ExpulsarCliente(a[0]); }},
    };
    for (const auto& binding : bindings) {
        if (binding.name == method) {
            auto texts = textArguments(method, args, binding.arguments);
            if (!texts) {
                return fail(texts.error());
            }
            return binding.run(*this, *texts);
        }
    }
    return fail(fmt::format("método desconocido: {}", method));
}

}  // namespace quintarel::gui
