/*
 * Carries commands to Redis over a hiredis context and turns the replies into plain RedisValue
 * copies. open makes the context and sets its timeouts; command and pipeline then queue arguments,
 * read the replies in the order the commands were queued, and pass them through convert. A broken
 * link and an error reply are kept apart: hiredis leaves its context in error after a broken link,
 * so later calls return lost() at once and the owner has to open a new connection.
 */
#include "coordinator/redis_connection.h"

#include "coordinator/command_line.h"
#include "coordinator/termination_signal.h"

#include <hiredis.h>

#include <fmt/format.h>

namespace quintarel::coordinator {

namespace {

// Freeing the top reply also frees its nested elements, so convert has to copy what it keeps.
struct FreeReply {
    void operator()(void* reply) const { freeReplyObject(reply); }
};
using ReplyPointer = std::unique_ptr<void, FreeReply>;

// 2500 ms becomes 2 s and 500000 µs, which keeps the microsecond part below one million as timeval
// requires.
timeval toTimeval(std::chrono::milliseconds duration) {
    return timeval{.tv_sec = static_cast<time_t>(duration.count() / 1000),
                   .tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000)};
}

// Recurses into arrays. An error reply inside an array turns the whole array into that error; nil,
// like a type without a case here, comes out as the default Kind::Nil.
RedisResult<RedisValue> convert(const redisReply& reply) {
    RedisValue value;
    switch (reply.type) {
    case REDIS_REPLY_ERROR:
        return std::unexpected(RedisError{false, std::string(reply.str, reply.len)});
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
        value.kind = RedisValue::Kind::String;
        value.text.assign(reply.str, reply.len);
        return value;
    case REDIS_REPLY_INTEGER:
        value.kind = RedisValue::Kind::Integer;
        value.integer = reply.integer;
        return value;
    case REDIS_REPLY_ARRAY:
        value.kind = RedisValue::Kind::Array;
        value.items.reserve(reply.elements);
        for (std::size_t i = 0; i < reply.elements; ++i) {
            RedisResult<RedisValue> item = convert(*reply.element[i]);
            if (!item) {
                return item;
            }
            value.items.push_back(std::move(*item));
        }
        return value;
    default:
        return value;
    }
}

// Only queues: hiredis formats the command into its own output buffer, so the borrowed pointers
// need to last just for this call. redisGetReply does the sending.
void append(redisContext* context, std::span<const std::string> arguments) {
    std::vector<const char*> pointers;
    std::vector<std::size_t> lengths;
    for (const std::string& argument : arguments) {
        pointers.push_back(argument.data());
        lengths.push_back(argument.size());
    }
    redisAppendCommandArgv(context, static_cast<int>(arguments.size()), pointers.data(), lengths.data());
}

}  // namespace

Result<std::unique_ptr<RedisConnection>> RedisConnection::open(const std::string& address,
                                                               std::chrono::milliseconds timeout) {
    ignoreBrokenPipes();
    redisContext* context = nullptr;
    if (address.starts_with('/')) {
        context = redisConnectUnixWithTimeout(address.c_str(), toTimeval(timeout));
    } else {
        Result<Endpoint> endpoint = parseAddressPort(address);
        if (!endpoint) {
            return fail(endpoint.error());
        }
        context =
            redisConnectWithTimeout(formatIpAddress(endpoint->address).c_str(), endpoint->port, toTimeval(timeout));
    }
    if (context == nullptr) {
        return fail(fmt::format("Redis {}: sin memoria para la conexión", address));
    }
    // Owned from here on, so the error return below also frees the context, after the message has
    // been built from it.
    std::unique_ptr<RedisConnection> connection(new RedisConnection(context));
    if (context->err != 0) {
        return fail(fmt::format("Redis {}: {}", address, context->errstr));
    }
    // The timeout given above covers connecting; this one bounds reads and writes. A reply that
    // takes longer counts as a lost connection, so a blocking command must wait for less than
    // this.
    redisSetTimeout(context, toTimeval(timeout));
    return connection;
}

RedisConnection::RedisConnection(redisContext* context) : context_(context) {}

RedisConnection::~RedisConnection() {
    redisFree(context_);
}

RedisError RedisConnection::lost() const {
    return RedisError{true, context_->err != 0 ? std::string(context_->errstr) : std::string("conexión perdida")};
}

RedisResult<RedisValue> RedisConnection::command(std::span<const std::string> arguments) {
    if (context_->err != 0) {
        return std::unexpected(lost());
    }
    append(context_, arguments);
    void* raw = nullptr;
    if (redisGetReply(context_, &raw) != REDIS_OK || raw == nullptr) {
        return std::unexpected(lost());
    }
    const ReplyPointer reply(raw);
    return convert(*static_cast<redisReply*>(raw));
}

// The outer result fails when the link does, even though the server may have run some of the
// commands by then, so a caller that repeats the batch needs commands that bear repeating. An
// error reply fails just its own element.
RedisResult<std::vector<RedisResult<RedisValue>>> RedisConnection::pipeline(
    std::span<const std::vector<std::string>> commands) {
    if (context_->err != 0) {
        return std::unexpected(lost());
    }
    for (const std::vector<std::string>& arguments : commands) {
        append(context_, arguments);
    }
    std::vector<RedisResult<RedisValue>> replies;
    replies.reserve(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
        void* raw = nullptr;
        if (redisGetReply(context_, &raw) != REDIS_OK || raw == nullptr) {
            return std::unexpected(lost());
        }
        const ReplyPointer reply(raw);
        replies.push_back(convert(*static_cast<redisReply*>(raw)));
    }
    return replies;
}

}  // namespace quintarel::coordinator
