// A service for the service control manager's tests: run without arguments, as the daemon is, it
// appends "start" and "stop" to service_probe.log beside itself when its hooks are called.
#include "common/platform/executable_path.h"
#include "daemon/platform/windows/scm_service_manager.h"

#include <fstream>

namespace {

using namespace quintarel;
using namespace quintarel::daemon;

class LoggingHooks final : public ServiceHooks {
public:
    explicit LoggingHooks(std::filesystem::path log) : log_(std::move(log)) {}
    Status Start() override { return append("start"); }
    Status Stop() override { return append("stop"); }

private:
    Status append(const char* line) {
        std::ofstream(log_, std::ios::app) << line << '\n';
        return {};
    }
    std::filesystem::path log_;
};

}  // namespace

int main() {
    auto executable = executablePath();
    if (!executable) {
        return 2;
    }
    LoggingHooks hooks(executable->parent_path() / "service_probe.log");
    windows_backend::ScmServiceManager manager({QUINTAREL_PROBE_SERVICE, "Quintarel probe", "Test service"},
                                               {.executable = executable});
    return manager.run(hooks) ? 0 : 1;
}
