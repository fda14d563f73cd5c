// Redis commands and replies as plain values, for the builders that make
// the pipelines and the readers of their replies.
#pragma once

#include <string>
#include <vector>

namespace dialpool {

struct RedisValue {
    enum class Type { nil, string, integer, array, status, error } type = Type::nil;
    std::string str;
    long long integer = 0;
    std::vector<RedisValue> elements;
};

using RedisCommand = std::vector<std::string>;
using Pipeline = std::vector<RedisCommand>;

}  // namespace dialpool
