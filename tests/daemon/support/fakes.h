/*
 * Fake versions of the tunnel platform, its devices and the network configuration, which change
 * nothing on the machine and record what they are asked. FakePlatform owns one journal and one
 * behaviour, and its devices refer to both, so entries of successive devices share a single order
 * and the platform must outlive its devices. FakeNetwork keeps its own list of calls. Tests steer
 * the results from their thread while the server's threads make the calls, so the shared objects
 * lock around their state.
 */
#pragma once

#include "common/encoding.h"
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

// What the fake devices were asked, in order: "create", "set <text>", "up", "get", "close",
// "relay <endpoint> <hello>".
class DeviceJournal {
public:
    void add(std::string entry) {
        std::lock_guard lock(mu_);
        entries_.push_back(std::move(entry));
    }
    // Returns a copy, so the caller can go through it without the lock while other threads keep
    // adding.
    std::vector<std::string> entries() const {
        std::lock_guard lock(mu_);
        return entries_;
    }
    std::vector<std::string> sets() const {
        std::vector<std::string> texts;
        // The lock is taken inside entries(); taking it here as well would deadlock, as the mutex
        // is not recursive. Cutting four characters turns "set abc" into "abc".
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
    // Reports the arrival, then blocks until open. Both flags stay set once raised, so the order
    // of calls does not matter: a gate opened early lets the caller straight through, and it never
    // closes again for later arrivals.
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
    // Serves both sides, the operation waiting for the opening and the test waiting for the
    // arrival, hence notify_all everywhere.
    std::condition_variable changed_;
    bool arrived_ = false;
    bool open_ = false;
};

// With the defaults every operation succeeds, ipcGet gives an empty text and no device reports a
// failure.
struct FakeBehaviour {
    std::optional<std::string> createError;
    DeviceFailure createFailure = DeviceFailure::other;  // the kind of createError
    std::optional<std::string> setError;  // every ipcSet fails with this text
    std::optional<std::string> getError;
    std::string getText;
    // Not owned: the gate must outlive any creation that waits at it.
    Gate* createGate = nullptr;  // creation waits here when set
    std::optional<std::string> failure;  // the device reports that it stopped on its own
};

// The behaviour shared by the test thread and the server's threads.
class SharedBehaviour {
public:
    // Gives a snapshot, so the caller holds no lock while it acts on it, for instance while
    // waiting at the gate.
    FakeBehaviour get() const {
        std::lock_guard lock(mu_);
        return behaviour_;
    }
    // The edit runs under the lock: fields changed together, such as createError and
    // createFailure, become visible together, but the edit must not call get or change on this
    // object.
    void change(const std::function<void(FakeBehaviour&)>& edit) {
        std::lock_guard lock(mu_);
        edit(behaviour_);
    }

private:
    mutable std::mutex mu_;
    FakeBehaviour behaviour_;
};

// Asks for the behaviour anew at each call that depends on it, so a test can make a device that is
// already running start to fail.
class FakeDevice final : public WireGuardDevice {
public:
    FakeDevice(DeviceJournal& journal, const SharedBehaviour& behaviour) : journal_(journal), behaviour_(behaviour) {}
    ~FakeDevice() override { close(); }

    Status ipcSet(std::string_view text) override {
        // Recorded before the outcome is decided, so a refused text also shows up in
        // DeviceJournal::sets().
        journal_.add("set " + std::string(text));
        if (auto error = behaviour_.get().setError) {
            return fail(*error);
        }
        return {};
    }
    Status up() override {
        journal_.add("up");
        return {};
    }
    Result<std::string> ipcGet() override {
        journal_.add("get");
        FakeBehaviour behaviour = behaviour_.get();
        if (behaviour.getError) {
            return fail(*behaviour.getError);
        }
        return behaviour.getText;
    }
    void close() override {
        // An explicit close followed by the destructor must leave one "close" entry, not two.
        if (!closed_) {
            closed_ = true;
            journal_.add("close");
        }
    }
    std::optional<std::string> failure() override { return behaviour_.get().failure; }
    Status keepRelayBinding(std::string_view relay, std::string_view hello) override {
        journal_.add("relay " + std::string(relay) + " " + std::string(hello));
        return {};
    }
    // Like a device without direct paths it says it has none, but it records what it was given.
    Status setCandidates(const Key& publicKey, const std::vector<Endpoint>& candidates) override {
        // Eight base64 characters cover the first six bytes of the key, so a key filled with ones
        // gives "candidates AQEBAQEB". Test keys must differ within those bytes to be told apart.
        std::string line = "candidates " + toBase64(publicKey).substr(0, 8);
        for (const Endpoint& candidate : candidates) {
            line += " " + formatEndpoint(candidate);
        }
        journal_.add(line);
        return {};
    }

private:
    DeviceJournal& journal_;
    const SharedBehaviour& behaviour_;
    bool closed_ = false;
};

class FakePlatform final : public TunnelPlatform {
public:
    DeviceResult createDevice(std::string_view name, int mtu) override {
        // Written before the gate, so a test that has seen the arrival already finds this entry.
        journal.add("create " + std::string(name) + " " + std::to_string(mtu));
        // Taken before the wait at the gate: an error set while a creation is held there affects
        // only later creations.
        FakeBehaviour now = behaviour.get();
        if (now.createGate) {
            now.createGate->arriveAndWait();
        }
        if (now.createError) {
            return std::unexpected(DeviceError(*now.createError, now.createFailure));
        }
        return std::unique_ptr<WireGuardDevice>(std::make_unique<FakeDevice>(journal, behaviour));
    }

    std::vector<std::string> removeLeftovers(std::string_view) override { return {}; }

    DeviceJournal journal;
    SharedBehaviour behaviour;
};

// Records each call as "delete <rule>", "add <rule>", "address <adapter> <ip>", "mtu <adapter> <mtu>",
// "copy <adapter> <ip>" or "stop copies".
class FakeNetwork final : public NetworkConfig {
public:
    void deleteFirewallRule(FirewallRule rule) override { record("delete " + std::string(ruleName(rule))); }
    void addFirewallRule(FirewallRule rule) override { record("add " + std::string(ruleName(rule))); }
    // Adding the rules again does not reset the answer; it stays until the test calls
    // setRulesMissing.
    bool firewallRulesMissing() override {
        std::lock_guard lock(mu_);
        return rulesMissing_;
    }
    std::expected<void, CommandFailure> setAdapterAddress(std::string_view adapter, std::string_view ip) override {
        // record takes and releases the lock itself, so it must run before the guard below. The
        // call is listed even when it then fails.
        record("address " + std::string(adapter) + " " + std::string(ip));
        std::lock_guard lock(mu_);
        if (addressFailure_) {
            return std::unexpected(*addressFailure_);
        }
        return {};
    }
    std::expected<void, CommandFailure> setAdapterMtu(std::string_view adapter, int mtu) override {
        record("mtu " + std::string(adapter) + " " + std::to_string(mtu));
        std::lock_guard lock(mu_);
        if (mtuFailure_) {
            return std::unexpected(*mtuFailure_);
        }
        return {};
    }
    void copyBroadcastsInto(std::string_view adapter, std::string_view ip) override {
        record("copy " + std::string(adapter) + " " + std::string(ip));
    }
    void stopBroadcastCopies() override { record("stop copies"); }
    bool broadcastCopiesMissing() override {
        std::lock_guard lock(mu_);
        return copiesMissing_;
    }
    // Only counted, so these checks do not show up in calls(); followGroups does the same.
    void followOtherNetworks(std::string_view) override {
        std::lock_guard lock(mu_);
        ++networkChecks_;
    }
    void followGroups(std::string_view) override {
        std::lock_guard lock(mu_);
        ++groupChecks_;
    }
    int groupChecks() const {
        std::lock_guard lock(mu_);
        return groupChecks_;
    }
    // How often the copies were asked to follow the other networks.
    int networkChecks() const {
        std::lock_guard lock(mu_);
        return networkChecks_;
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }

    // Clears the calls only: failures, missing flags and both counters stay as they were.
    void forget() {
        std::lock_guard lock(mu_);
        calls_.clear();
    }

    // What the next firewall checks find: a host reload that dropped the rules, or not.
    void setRulesMissing(bool missing) {
        std::lock_guard lock(mu_);
        rulesMissing_ = missing;
    }

    // What the next checks find of the broadcast copies: their table deleted alone, or not.
    void setCopiesMissing(bool missing) {
        std::lock_guard lock(mu_);
        copiesMissing_ = missing;
    }

    // The failure stays for every later setAdapterAddress, as nothing clears it; failMtu works the
    // same way.
    void failAddress(CommandFailure failure) {
        std::lock_guard lock(mu_);
        addressFailure_ = std::move(failure);
    }

    void failMtu(CommandFailure failure) {
        std::lock_guard lock(mu_);
        mtuFailure_ = std::move(failure);
    }

private:
    void record(std::string call) {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mu_;
    std::vector<std::string> calls_;
    std::optional<CommandFailure> addressFailure_;
    std::optional<CommandFailure> mtuFailure_;
    bool rulesMissing_ = false;
    bool copiesMissing_ = false;
    int networkChecks_ = 0;
    int groupChecks_ = 0;
};

}  // namespace quintarel::daemon::testing
