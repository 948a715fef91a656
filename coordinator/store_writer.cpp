#include "coordinator/store_writer.h"

#include <utility>

namespace quintarel::coordinator {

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

void StoreWriter::waitCommitted(std::uint64_t ticket) {
    std::unique_lock lock(mu_);
    committed_.wait(lock, [&] { return committedUpTo_ >= ticket; });
}

void StoreWriter::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        queued_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
        if (pending_.empty()) {
            return;
        }
        std::vector<RoomChange> batch = std::exchange(pending_, {});
        const std::uint64_t upTo = submitted_;
        lock.unlock();
        const Status written = store_.commit(batch);
        if (!written) {
            onFatal_("[ERROR] No se pudo guardar el estado de las salas: " + written.error());
        }
        lock.lock();
        committedUpTo_ = upTo;
        committed_.notify_all();
    }
}

}  // namespace quintarel::coordinator
