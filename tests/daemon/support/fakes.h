#pragma once

#include "daemon/platform/network_config.h"
#include "daemon/platform/wireguard_device.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quintarel::daemon::testing {

// What the fake devices were asked, in order: "create", "set <text>", "up", "get", "close".
class DeviceJournal {
public:
    void add(std::string entry) {
        std::lock_guard lock(mu_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mu_);
        return entries_;
    }
    std::vector<std::string> sets() const {
        std::vector<std::string> texts;
        for (const auto& entry : entries()) {
            if (entry.starts_with("set ")) {
                texts.push_back(entry.substr(4));
            }
        }
        return texts;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> entries_;
};

// A gate that a fake operation waits at until the test opens it.
class Gate {
public:
    void arriveAndWait() {
        std::unique_lock lock(mu_);
        arrived_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    void waitForArrival() {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [this] { return arrived_; });
    }
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    bool arrived_ = false;
    bool open_ = false;
};

struct FakeBehaviour {
    std::optional<std::string> createError;
    std::optional<std::string> setError;  // every ipcSet fails with this text
    std::optional<std::string> getError;
    std::string getText;
    Gate* createGate = nullptr;  // creation waits here when set
};

class FakeDevice final : public WireGuardDevice {
public:
    FakeDevice(DeviceJournal& journal, const FakeBehaviour& behaviour) : journal_(journal), behaviour_(behaviour) {}
    ~FakeDevice() override { close(); }

    Status ipcSet(std::string_view text) override {
        journal_.add("set " + std::string(text));
        if (behaviour_.setError) {
            return fail(*behaviour_.setError);
        }
        return {};
    }
    Status up() override {
        journal_.add("up");
        return {};
    }
    Result<std::string> ipcGet() override {
        journal_.add("get");
        if (behaviour_.getError) {
            return fail(*behaviour_.getError);
        }
        return behaviour_.getText;
    }
    void close() override {
        if (!closed_) {
            closed_ = true;
            journal_.add("close");
        }
    }

private:
    DeviceJournal& journal_;
    const FakeBehaviour& behaviour_;
    bool closed_ = false;
};

class FakePlatform final : public TunnelPlatform {
public:
    Result<std::unique_ptr<WireGuardDevice>> createDevice(std::string_view name, int mtu) override {
        journal.add("create " + std::string(name) + " " + std::to_string(mtu));
        if (behaviour.createGate) {
            behaviour.createGate->arriveAndWait();
        }
        if (behaviour.createError) {
            return fail(*behaviour.createError);
        }
        return std::unique_ptr<WireGuardDevice>(std::make_unique<FakeDevice>(journal, behaviour));
    }

    DeviceJournal journal;
    FakeBehaviour behaviour;
};

// Records each call as "delete <rule>", "add <rule>" or "address <adapter> <ip>".
class FakeNetwork final : public NetworkConfig {
public:
    void deleteFirewallRule(FirewallRule rule) override { record("delete " + std::string(ruleName(rule))); }
    void addFirewallRule(FirewallRule rule) override { record("add " + std::string(ruleName(rule))); }
    std::expected<void, CommandFailure> setAdapterAddress(std::string_view adapter, std::string_view ip) override {
        record("address " + std::string(adapter) + " " + std::string(ip));
        if (addressFailure) {
            return std::unexpected(*addressFailure);
        }
        return {};
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }

    std::optional<CommandFailure> addressFailure;

private:
    void record(std::string call) {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mu_;
    std::vector<std::string> calls_;
};

}  // namespace quintarel::daemon::testing
