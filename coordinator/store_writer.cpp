/*
 * Callers queue changes under the mutex and get consecutive tickets, while one thread takes the
 * whole queue as a batch and commits it with the mutex released, so submitting never waits for the
 * store. Progress is published as the highest ticket handled, which waiters compare with their
 * own.
 */
#include "coordinator/store_writer.h"

#include <utility>

namespace quintarel::coordinator {

namespace {

constexpr std::size_t kRefusalsKept = 4096;

}  // namespace

StoreWriter::StoreWriter(RoomStore& store, std::function<void(std::string_view line)> onFatal)
    : store_(store), onFatal_(std::move(onFatal)), thread_([this] { run(); }) {}

StoreWriter::~StoreWriter() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    queued_.notify_one();
    thread_.join();
}

std::uint64_t StoreWriter::submit(RoomChange change) {
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(mu_);
        pending_.push_back(std::move(change));
        ticket = ++submitted_;
    }
    queued_.notify_one();
    return ticket;
}

bool StoreWriter::waitCommitted(std::uint64_t ticket) {
    std::unique_lock lock(mu_);
    committed_.wait(lock, [&] { return committedUpTo_ >= ticket; });
    // Erasing consumes the refusal, so only the first call for a refused ticket returns false.
    return refused_.erase(ticket) == 0;
}

void StoreWriter::waitDone(std::uint64_t ticket) {
    std::unique_lock lock(mu_);
    committed_.wait(lock, [&] { return committedUpTo_ >= ticket; });
}

std::uint64_t StoreWriter::committedUpTo() {
    std::lock_guard lock(mu_);
    return committedUpTo_;
}

void StoreWriter::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        queued_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
        // Empty here means stopping, so a stop with changes still queued commits them first.
        if (pending_.empty()) {
            return;
        }
        std::vector<RoomChange> batch = std::exchange(pending_, {});
        // Read under the same lock that empties the queue, so the batch's last change has exactly
        // this ticket.
        const std::uint64_t upTo = submitted_;
        lock.unlock();
        const Status written = store_.commit(batch);
        if (!written) {
            onFatal_("[ERROR] No se pudo guardar el estado de las salas: " + written.error());
        }
        lock.lock();
        if (const SharedStore* shared = store_.shared()) {
            for (std::size_t i = 0; i < batch.size(); ++i) {
                if (shared->refusedInLastCommit(i)) {
                    // Tickets in a batch are consecutive: with upTo 10 and three changes, index 0
                    // is ticket 8.
                    refused_.insert(upTo - batch.size() + 1 + i);
                }
            }
            // A waiter asks right after its commit; those nobody waits for must not pile up.
            while (refused_.size() > kRefusalsKept) {
                refused_.erase(refused_.begin());
            }
        }
        // Advanced after the refusals are recorded, so a woken waiter finds its own.
        committedUpTo_ = upTo;
        committed_.notify_all();
    }
}

}  // namespace quintarel::coordinator
