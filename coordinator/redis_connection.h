#pragma once

#include "common/result.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct redisContext;
struct redisReply;

namespace quintarel::coordinator {

// One reply of Redis, read into plain values: a string (bulk or status), an integer, nil, or an
// array of replies.
struct RedisValue {
    enum class Kind { Nil, String, Integer, Array };
    Kind kind = Kind::Nil;
    std::string text;
    long long integer = 0;
    std::vector<RedisValue> items;

    bool isNil() const { return kind == Kind::Nil; }
};

// A failure of one exchange: `connectionLost` when the link is gone (the connection is then of no
// more use), otherwise an error reply of the server.
struct RedisError {
    bool connectionLost = false;
    std::string text;
};

template <typename T>
using RedisResult = std::expected<T, RedisError>;

// A blocking connection to one Redis server, for one thread: a unix socket when the address starts
// with "/", otherwise a numeric ADDR:PORT. Arguments go as binary-safe strings, never as a command
// text, so no value can change what a command does.
class RedisConnection {
public:
    static Result<std::unique_ptr<RedisConnection>> open(const std::string& address, std::chrono::milliseconds timeout);
    ~RedisConnection();
    RedisConnection(const RedisConnection&) = delete;
    RedisConnection& operator=(const RedisConnection&) = delete;

    RedisResult<RedisValue> command(std::span<const std::string> arguments);
    // Sends every command, then reads every reply: one round trip for all of them.
    RedisResult<std::vector<RedisResult<RedisValue>>> pipeline(std::span<const std::vector<std::string>> commands);

private:
    explicit RedisConnection(redisContext* context);
    RedisError lost() const;

    redisContext* context_;
};

}  // namespace quintarel::coordinator
