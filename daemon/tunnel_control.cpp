#include "daemon/tunnel_control.h"

#include "common/encoding.h"
#include "common/keys.h"
#include "common/logger.h"
#include "common/text.h"
#include "daemon/field_rules.h"
#include "daemon/request_bodies.h"
#include "daemon/uapi_text.h"

#include <sodium.h>

#include <algorithm>
#include <optional>

namespace quintarel::daemon {
namespace {

Reply stoppingReply() {
    return errorReply(503, "daemon stopping");
}

// Whether the relay hello names the public key of `privateKeyHex` (already checked as 64 hex digits).
bool helloNamesKeyOf(std::string_view hello, std::string_view privateKeyHex) {
    auto named = relayHelloPublicKey(hello);
    auto bytes = fromHex(privateKeyHex);
    if (!named || !bytes || bytes->size() != Key{}.size()) {
        return false;
    }
    Key privateKey{};
    std::copy(bytes->begin(), bytes->end(), privateKey.begin());
    sodium_memzero(bytes->data(), bytes->size());
    Key own = publicKeyFor(privateKey);
    sodium_memzero(privateKey.data(), privateKey.size());
    return own == *named;
}

// The refusal of a virtual IP that "/up" and "/add_peer" do not take; nothing for one they take.
std::optional<Reply> checkVirtualIp(std::string_view virtualIp) {
    if (!isDottedIPv4(virtualIp)) {
        return errorReply(400, "invalid virtual_ip: not a dotted-decimal IPv4 address");
    }
    if (!isVirtualLanAddress(virtualIp)) {
        return errorReply(400, "invalid virtual_ip: not an address of the virtual LAN (10.99.0.1 to 10.99.0.254)");
    }
    return std::nullopt;
}

}  // namespace

TunnelControl::TunnelControl(TunnelPlatform& platform, NetworkConfig& network,
                             std::chrono::milliseconds firewallCheckPeriod)
    : platform_(platform),
      network_(network),
      firewallWatch_([this, firewallCheckPeriod](std::stop_token stop) { watchFirewall(stop, firewallCheckPeriod); }) {}

TunnelControl::~TunnelControl() {
    firewallWatch_.request_stop();
    firewallWatch_.join();
    std::lock_guard lock(mu);
    closeDeviceLocked();
}

void TunnelControl::watchFirewall(std::stop_token stop, std::chrono::milliseconds period) {
    std::unique_lock lock(watchMu_);
    while (!watchWake_.wait_for(lock, stop, period, [] { return false; }) && !stop.stop_requested()) {
        lock.unlock();
        restoreFirewallRules();
        lock.lock();
    }
}

void TunnelControl::restoreFirewallRules() {
    std::lock_guard lock(mu);
    if (stopped_) {
        return;
    }
    dropFailedDeviceLocked();
    if (!wgDev) {
        return;
    }
    if (network_.firewallRulesMissing()) {
        logf("[FIREWALL] Las reglas del firewall ya no estaban (¿se recargó el firewall del sistema?); se ponen de "
             "nuevo");
        deleteFirewallRulesLocked();
        addFirewallRulesLocked();
        // A host reload that rebuilt the ruleset took the broadcast copies with it.
        if (!copiesSource_.empty()) {
            network_.copyBroadcastsInto(kAdapterName, copiesSource_);
        }
        return;
    }
    if (copiesSource_.empty()) {
        return;
    }
    // The copies' table can go alone (deleted by hand, or by a tool that flushes one family).
    if (network_.broadcastCopiesMissing()) {
        logf("[FIREWALL] Las copias de broadcast y multicast ya no estaban; se ponen de nuevo");
        network_.copyBroadcastsInto(kAdapterName, copiesSource_);
    }
    network_.followOtherNetworks(kAdapterName);
}

// A device that stopped on its own is closed here, so the tunnel answers as one that is not up.
void TunnelControl::dropFailedDeviceLocked() {
    if (!wgDev) {
        return;
    }
    if (auto cause = wgDev->failure()) {
        logf("[TUNNEL] El túnel se detuvo: {}", *cause);
        closeDeviceLocked();
        // The rules open the host's firewall for the tunnel: none may outlive it.
        deleteHostRulesLocked();
    }
}

void TunnelControl::closeDeviceLocked() {
    if (wgDev) {
        wgDev->close();
        wgDev.reset();
    }
}

// 1. Read and check the body (no lock). 2. Under `mu`: close the previous device, create the adapter
// and device, apply the device text, bring it up. 3. Replace the firewall rules and set the address,
// then copy broadcasts into the adapter; their failures do not fail the request.
Reply TunnelControl::handleUp(std::string_view body) {
    auto req = parseUpReq(body);
    if (!req) {
        return errorReply(400, "invalid json");
    }
    if (auto refused = checkVirtualIp(req->VirtualIP)) {
        return *refused;
    }
    if (!isHexKey(req->PrivateKey)) {
        return errorReply(400, "invalid private_key: not 64 hexadecimal characters");
    }
    if (!req->Relay.empty() || !req->Hello.empty()) {
        if (!isNumericEndpoint(req->Relay)) {
            return errorReply(400, "invalid relay: not a numeric address and port");
        }
        if (!isRelayHello(req->Hello)) {
            return errorReply(400, "invalid hello: not Quintarel_HELLO:<code>:<HOST|CLIENTE>:<public key>:<token>");
        }
        // The relay binds the member of that key to the port the hello comes from: another member's key
        // would steer its traffic here.
        if (!helloNamesKeyOf(req->Hello, req->PrivateKey)) {
            return errorReply(400, "invalid hello: its public key is not the one of private_key");
        }
    }
    // The hello carries the member's relay token: it is never logged.
    logf("[UP] VirtualIP={}", req->VirtualIP);

    std::lock_guard lock(mu);
    if (stopped_) {
        return stoppingReply();
    }
    closeDeviceLocked();

    logf("[UP] Creando interfaz TUN {}", kAdapterName);
    auto device = platform_.createDevice(kAdapterName, kTunnelMtu);
    if (!device) {
        return errorReply(500, device.error());
    }
    wgDev = std::move(*device);

    logf("[UP] Configurando WireGuard con listen_port={}", kListenPort);
    if (auto status = wgDev->ipcSet(deviceText(req->PrivateKey)); !status) {
        closeDeviceLocked();
        return errorReply(500, "error configurando WireGuard: " + status.error());
    }
    logf("[UP] WireGuard configurado correctamente");

    // A port held by another socket leaves the device down; the device's own log says so.
    (void)wgDev->up();
    logf("[UP] WireGuard levantado");
    if (!req->Relay.empty()) {
        if (auto kept = wgDev->keepRelayBinding(req->Relay, req->Hello); !kept) {
            logf("[UP] Error manteniendo el enlace con el relay {}: {}", req->Relay, kept.error());
        } else {
            logf("[UP] Enlace con el relay {} mantenido desde el puerto del túnel", req->Relay);
        }
    }

    logf("[UP] Configurando firewall y dirección IP");
    deleteHostRulesLocked();
    addFirewallRulesLocked();
    if (auto address = network_.setAdapterAddress(kAdapterName, req->VirtualIP); !address) {
        logf("[UP] Error configurando IP: {}, output: {}", address.error().error, address.error().output);
    } else {
        logf("[UP] IP configurada correctamente");
        // The copies take the virtual IP as their source: without it they would carry a foreign one.
        network_.copyBroadcastsInto(kAdapterName, req->VirtualIP);
        copiesSource_ = req->VirtualIP;
    }
    return emptyReply();
}

Reply TunnelControl::handleAddPeer(std::string_view body) {
    auto req = parsePeerReq(body);
    if (!req) {
        return errorReply(400, "invalid json");
    }
    logf("[ADD_PEER] PubKey={}, Endpoint={}, VirtualIP={}", escapedForLog(req->PublicKey),
         escapedForLog(req->Endpoint), escapedForLog(req->VirtualIP));

    std::lock_guard lock(mu);
    auto publicKey = peerKeyLocked(req->PublicKey);
    if (!publicKey) {
        return publicKey.error();
    }
    if (!isNumericEndpoint(req->Endpoint)) {
        return errorReply(400, "invalid endpoint: not a numeric address and port");
    }
    if (auto refused = checkVirtualIp(req->VirtualIP)) {
        return *refused;
    }

    std::string text = peerText(*publicKey, req->Endpoint, req->VirtualIP);
    logf("[ADD_PEER] Aplicando configuración de peer (pubkey={}...)", req->PublicKey.substr(0, 8));
    return setPeerLocked("ADD_PEER", text, "Peer agregado correctamente");
}

Reply TunnelControl::handleRemovePeer(std::string_view body) {
    auto req = parseRemovePeerReq(body);
    if (!req) {
        return errorReply(400, "invalid json");
    }
    logf("[REMOVE_PEER] PubKey={}", escapedForLog(req->PublicKey));

    std::lock_guard lock(mu);
    auto publicKey = peerKeyLocked(req->PublicKey);
    if (!publicKey) {
        return publicKey.error();
    }

    logf("[REMOVE_PEER] Quitando peer (pubkey={}...)", req->PublicKey.substr(0, 8));
    return setPeerLocked("REMOVE_PEER", removePeerText(*publicKey), "Peer quitado correctamente");
}

std::expected<Key, Reply> TunnelControl::peerKeyLocked(std::string_view publicKey) {
    if (stopped_) {
        return std::unexpected(stoppingReply());
    }
    dropFailedDeviceLocked();
    if (!wgDev) {
        return std::unexpected(errorReply(400, "interface not up"));
    }
    auto key = decodePublicKey(publicKey);
    if (!key) {
        return std::unexpected(errorReply(400, "invalid public_key"));
    }
    return *key;
}

Reply TunnelControl::setPeerLocked(std::string_view tag, std::string_view text, std::string_view applied) {
    if (auto status = wgDev->ipcSet(text); !status) {
        logf("[{}] Error IpcSet: {}", tag, status.error());
        return errorReply(500, "wg error: " + status.error());
    }
    logf("[{}] {}", tag, applied);
    return emptyReply();
}

Reply TunnelControl::handleDown() {
    std::lock_guard lock(mu);
    if (stopped_) {
        return stoppingReply();
    }
    if (wgDev) {
        closeDeviceLocked();
        logf("[DOWN] WireGuard detenido");
    }
    deleteHostRulesLocked();
    return emptyReply();
}

Reply TunnelControl::handleDebug() {
    std::lock_guard lock(mu);
    if (stopped_) {
        return stoppingReply();
    }
    dropFailedDeviceLocked();
    if (!wgDev) {
        return errorReply(400, "WireGuard device not initialized");
    }
    auto state = wgDev->ipcGet();
    if (!state) {
        return errorReply(500, "IpcGet error: " + state.error());
    }
    return Reply{200, debugListing(*state), "text/plain", false};
}

std::vector<std::string> TunnelControl::removeLeftovers() {
    std::lock_guard lock(mu);
    deleteHostRulesLocked();
    return platform_.removeLeftovers(kAdapterName);
}

void TunnelControl::closeForStop() {
    std::lock_guard lock(mu);
    closeDeviceLocked();
    // The rules open the host's own firewall too: no tunnel, no opening.
    deleteHostRulesLocked();
    stopped_ = true;
}

void TunnelControl::addFirewallRulesLocked() {
    for (FirewallRule rule : kFirewallRules) {
        network_.addFirewallRule(rule);
    }
}

void TunnelControl::deleteFirewallRulesLocked() {
    for (FirewallRule rule : kFirewallRules) {
        network_.deleteFirewallRule(rule);
    }
}

void TunnelControl::deleteHostRulesLocked() {
    deleteFirewallRulesLocked();
    network_.stopBroadcastCopies();
    copiesSource_.clear();
}

}  // namespace quintarel::daemon
