// A program around the window shell for the window tests: its bound object echoes every call, fails a
// call whose first argument is "fallar", and emits events at startup and on Desconectar. It serves the
// test page of tests/window/page and writes "startup" and "shutdown" to the marker file as the hooks run,
// and the name of every call to the calls file when one is given.
#include "gui/shell/page_assets.h"
#include "gui/shell/window_shell.h"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace quintarel::gui {

std::span<const PageFile> windowTestPage();

namespace {

class EchoObject : public BoundObject {
public:
    EchoObject(std::string marker, std::string calls) : marker_(std::move(marker)), calls_(std::move(calls)) {}

    void startup(EventEmitter emit) override {
        mark("startup");
        {
            std::lock_guard lock(mu_);
            emit_ = emit;
        }
        emit("prueba:inicio", {{"orden", 1}});
        emit("prueba:inicio", {{"orden", 2}});
    }

    void shutdown() override { mark("shutdown"); }

    Result<nlohmann::json> call(std::string_view method, const nlohmann::json& args) override {
        if (!calls_.empty()) {
            std::lock_guard lock(mu_);
            std::ofstream(calls_, std::ios::app) << method << '\n';
        }
        if (!args.empty() && args[0] == "fallar") {
            return fail("fallo de prueba");
        }
        if (method == "Desconectar") {
            EventEmitter emit;
            {
                std::lock_guard lock(mu_);
                emit = emit_;
            }
            if (emit) {
                emit("prueba:evento", {{"desde", "Desconectar"}});
            }
        }
        return nlohmann::json{{"metodo", method}, {"args", args}};
    }

private:
    void mark(std::string_view hook) {
        if (!marker_.empty()) {
            std::ofstream(marker_, std::ios::app) << hook << '\n';
        }
    }

    std::string marker_;
    std::string calls_;
    std::mutex mu_;
    EventEmitter emit_;
};

}  // namespace

}  // namespace quintarel::gui

int main(int argc, char** argv) {
    using namespace quintarel::gui;
    WindowOptions options;
    options.title = "Prueba de ventana";
    options.width = 900;
    options.height = 600;
    options.red = 15;
    options.green = 15;
    options.blue = 20;
    options.alpha = 1;
    std::string marker;
    std::string calls;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--allow-automation") {
            options.allowAutomation = true;
        } else if (arg == "--marcador" && hasValue) {
            marker = argv[++i];
        } else if (arg == "--llamadas" && hasValue) {
            calls = argv[++i];
        } else if (arg == "--primario" && hasValue) {
            options.primaryServer = argv[++i];
        } else if (arg == "--secundario" && hasValue) {
            options.secondaryServer = argv[++i];
        } else {
            fmt::print(stderr, "argumento desconocido: {}\n", arg);
            return 2;
        }
    }
    EchoObject app(marker, calls);
    if (auto status = runWindowShell(app, options, windowTestPage()); !status) {
        fmt::print(stderr, "la ventana no pudo empezar: {}\n", status.error());
        return 1;
    }
    return 0;
}
