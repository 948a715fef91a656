#include "daemon/platform/linux/wireguard_go_device.h"

#include "daemon/platform/linux/adapter_leftovers.h"
#include "daemon/device_log.h"
#include "daemon/platform/linux/uapi_client.h"
#include "daemon/platform/linux/unique_fd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quintarel::daemon::linux_backend {
namespace {

// Numbers under which the device process finds its two descriptors.
constexpr int kChildTunFd = 3;
constexpr int kChildUapiFd = 4;

std::string systemError(std::string_view operation) {
    return fmt::format("{}: {}", operation, std::strerror(errno));
}

// The process expects the 4-byte packet-information header, so IFF_NO_PI is not set.
Result<UniqueFd> openTun(const std::string& name) {
    UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) {
        return fail(systemError("open /dev/net/tun"));
    }
    ifreq request{};
    std::memcpy(request.ifr_name, name.c_str(), std::min(name.size(), std::size_t{IFNAMSIZ - 1}));
    request.ifr_flags = IFF_TUN;
    if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) {
        return fail(systemError("TUNSETIFF " + name));
    }
    return fd;
}

Result<UniqueFd> listenUapi(const std::filesystem::path& directory, const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        return fail(fmt::format("mkdir {}: {}", directory.string(), error.message()));
    }
    std::filesystem::remove(path, error);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) {
        return fail("UAPI socket path too long: " + text);
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return fail(systemError("socket"));
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail(systemError("bind " + text));
    }
    // Before the process starts: it ends when the socket's attributes change.
    if (::chmod(text.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
        auto failure = systemError("listen " + text);
        std::filesystem::remove(path, error);
        return fail(failure);
    }
    return fd;
}

// Copies the device process's output to standard output, one tagged line at a time, until it ends.
void forwardLog(UniqueFd output) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(output.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            logDeviceError(std::string_view(pending).substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    if (!pending.empty()) {
        logDeviceError(pending);
    }
}

}  // namespace

WireGuardGoDevice::WireGuardGoDevice(const WireGuardGoSettings& settings, CommandRunner& runner, std::string name)
    : settings_(settings),
      runner_(runner),
      name_(std::move(name)),
      socketPath_(settings.socketDirectory / (name_ + ".sock")) {}

WireGuardGoDevice::~WireGuardGoDevice() {
    close();
}

// 1. Remove an adapter of that name left by a daemon that was killed. 2. Create the TUN interface and
// the UAPI listener. 3. Start the process with both, and wait until it answers over UAPI (it sets its
// own MTU at start). 4. Set the MTU and bring the link up.
Result<std::unique_ptr<WireGuardDevice>> WireGuardGoDevice::create(const WireGuardGoSettings& settings,
                                                                   CommandRunner& runner, std::string_view name,
                                                                   int mtu) {
    std::string ifname(name);
    if (interfaceExists(ifname)) {
        deleteInterface(runner, ifname);
    }
    auto tun = openTun(ifname);
    if (!tun) {
        return fail("Error creating interface: " + tun.error());
    }
    auto device = std::make_unique<WireGuardGoDevice>(settings, runner, ifname);
    auto uapi = listenUapi(settings.socketDirectory, device->socketPath_);
    if (!uapi) {
        return fail("Error starting session: " + uapi.error());
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return fail("Error starting session: " + systemError("pipe"));
    }
    UniqueFd logRead(pipeFds[0]);
    UniqueFd logWrite(pipeFds[1]);

    SpawnOptions options;
    options.argv = {settings.program, "-f", ifname};
    options.environment = {fmt::format("WG_TUN_FD={}", kChildTunFd), fmt::format("WG_UAPI_FD={}", kChildUapiFd),
                           "WG_PROCESS_FOREGROUND=1", "LOG_LEVEL=error"};
    options.fds = {{tun->get(), kChildTunFd}, {uapi->get(), kChildUapiFd}};
    options.output = logWrite.get();
    auto pid = spawnProcess(options);
    // A descriptor kept here would keep the interface alive after the process ends.
    tun->reset();
    uapi->reset();
    logWrite.reset();
    if (!pid) {
        std::error_code ignored;
        std::filesystem::remove(device->socketPath_, ignored);
        return fail("Error starting session: " + pid.error());
    }
    device->pid_ = *pid;
    device->logForwarder_ = std::thread(forwardLog, std::move(logRead));

    if (auto ready = uapiGet(device->socketPath_, settings.startTimeout); !ready) {
        device->close();
        return fail(fmt::format("Error starting session: {} did not start: {}", settings.program, ready.error()));
    }
    if (auto up = bringAdapterUp(runner, ifname, mtu); !up) {
        device->close();
        return fail("Error creating interface: " + up.error());
    }
    return std::unique_ptr<WireGuardDevice>(std::move(device));
}

Status WireGuardGoDevice::ipcSet(std::string_view setText) {
    if (pid_ < 0) {
        return fail("device closed");
    }
    std::string lines;
    while (!setText.empty()) {
        std::size_t end = setText.find('\n');
        std::string_view line = setText.substr(0, end == std::string_view::npos ? setText.size() : end + 1);
        setText.remove_prefix(line.size());
        if (!up_ && line.starts_with("listen_port=")) {
            heldListenPort_ = std::string(line);
            continue;
        }
        lines.append(line);
    }
    if (lines.empty()) {
        return {};
    }
    return uapiSet(socketPath_, lines, settings_.uapiTimeout);
}

Status WireGuardGoDevice::up() {
    if (pid_ < 0) {
        return fail("device closed");
    }
    up_ = true;
    if (!heldListenPort_) {
        return {};
    }
    std::string line = std::exchange(heldListenPort_, std::nullopt).value();
    // The process logs a refused line itself.
    return uapiSet(socketPath_, line, settings_.uapiTimeout);
}

Result<std::string> WireGuardGoDevice::ipcGet() {
    if (pid_ < 0) {
        return fail("device closed");
    }
    return uapiGet(socketPath_, settings_.uapiTimeout);
}

// SIGTERM makes the process close the device and remove the interface; whatever is left after it
// (the socket file, an interface of a process that had to be killed) is removed here.
void WireGuardGoDevice::close() {
    if (pid_ < 0) {
        return;
    }
    if (!ended_) {
        stopProcess();
    }
    pid_ = -1;
    if (logForwarder_.joinable()) {
        logForwarder_.join();
    }
    std::error_code ignored;
    std::filesystem::remove(socketPath_, ignored);
    if (interfaceExists(name_)) {
        deleteInterface(runner_, name_);
    }
}

void WireGuardGoDevice::stopProcess() {
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + settings_.stopTimeout;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        ended = done == pid_ || (done < 0 && errno != EINTR);
        if (!ended) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (!ended) {
        logDeviceError(fmt::format("{} did not stop; killing it", settings_.program));
        ::kill(pid_, SIGKILL);
        waitForExit(pid_);
    }
}

std::optional<std::string> WireGuardGoDevice::failure() {
    if (pid_ >= 0 && !ended_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            ended_ = fmt::format("{} ended: {}", settings_.program, describeExit(exitStatus));
        }
    }
    return ended_;
}

WireGuardGoPlatform::WireGuardGoPlatform(WireGuardGoSettings settings, CommandRunner& runner)
    : settings_(std::move(settings)), runner_(runner) {}

DeviceResult WireGuardGoPlatform::createDevice(std::string_view name, int mtu) {
    return WireGuardGoDevice::create(settings_, runner_, name, mtu);
}

std::vector<std::string> WireGuardGoPlatform::removeLeftovers(std::string_view name) {
    return removeAdapterLeftovers(runner_, name, settings_.socketDirectory);
}

}  // namespace quintarel::daemon::linux_backend
