#include "gui/app/app.h"

#include "common/logger.h"
#include "common/text.h"

#include <thread>

namespace quintarel::gui {

// The lookup has no time limit, so nothing waits for it: it keeps the shared fields alive itself and
// ends with the process if it has not finished by then.
void App::beginPublicIpLookup() {
    std::thread([shared = shared_, client = deps_.publicIpClient(), url = deps_.settings.publicIpUrl] {
        HttpRequest request;
        request.method = "GET";
        request.url = url;
        auto answer = client->send(request);
        std::string ip;
        if (!answer) {
            logf("[!] No se pudo obtener la IP pública: {}", answer.error());
            ip = "0.0.0.0";
        } else {
            ip = trimmed(answer->body);
        }
        {
            std::lock_guard lock(shared->mu);
            shared->myPublicIP = ip;
        }
        logf("[INFO] IP pública obtenida: {}", ip);
        shared->ipReady.close();
    }).detach();
}

void App::esperarIP() {
    {
        std::lock_guard lock(mu());
        if (!shared_->ipReadyCreado) {
            return;
        }
    }
    if (shared_->ipReady.waitFor(deps_.ipWait)) {
        return;
    }
    logf("[WARN] Timeout esperando IP pública, continuando con 0.0.0.0");
    std::lock_guard lock(mu());
    if (shared_->myPublicIP.empty()) {
        shared_->myPublicIP = "0.0.0.0";
    }
}

}  // namespace quintarel::gui
