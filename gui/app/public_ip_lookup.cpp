#include "gui/app/app.h"

#include "common/logger.h"
#include "common/text.h"

#include <thread>

namespace quintarel::gui {

// The lookup has no time limit of its own; the App owns its thread and, when it goes, cancels the
// request and joins the thread, so nothing of it runs during the program's exit.
void App::beginPublicIpLookup() {
    ipLookup_ = std::jthread([shared = shared_, client = deps_.publicIpClient(),
                              url = deps_.settings.publicIpUrl](std::stop_token stop) {
        HttpRequest request;
        request.method = "GET";
        request.url = url;
        request.cancel = stop;
        auto answer = client->send(request);
        if (stop.stop_requested()) {
            logf("[INFO] Búsqueda de la IP pública interrumpida al cerrar");
            return;
        }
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
    });
}

void App::esperarIP() {
    {
        std::lock_guard lock(mu());
        if (!shared_->ipReadyCreated) {
            return;
        }
    }
    if (shared_->ipReady.waitFor(deps_.ipWait, shutdownStop_.get_token()) || shutdownStop_.stop_requested()) {
        return;
    }
    logf("[WARN] Timeout esperando IP pública, continuando con 0.0.0.0");
    std::lock_guard lock(mu());
    if (shared_->myPublicIP.empty()) {
        shared_->myPublicIP = "0.0.0.0";
    }
}

}  // namespace quintarel::gui
