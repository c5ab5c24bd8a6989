// Reading the argument records of the workspace tools from a call's JSON object.
//
// Members are read by key; keys a record does not name are ignored and an optional member
// given as null counts as absent. A member that merely has a default is not optional: null is
// a value of the wrong kind for it. A member of the wrong kind (null there, a fractional count,
// a string where a boolean belongs) gives a one-line reason, "`{}`: invalid type: {}, expected
// {}" ("invalid value" for a negative count), which the framework wraps into "`{}` could not
// read its arguments: {}". The other tools' argument records read their members with these too.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace tarnwick::tools::workspace {

struct ArgsError {
  std::string text;
  const std::string& message() const { return text; }
};

// Fails unless `value` is an object.
std::expected<void, ArgsError> require_object(const Json& value);

std::expected<std::string, ArgsError> required_string(const Json& object, std::string_view key);
std::expected<std::optional<std::string>, ArgsError> optional_string(const Json& object,
                                                                     std::string_view key);
std::expected<std::optional<std::uint64_t>, ArgsError> optional_u64(const Json& object,
                                                                    std::string_view key);
std::expected<std::optional<bool>, ArgsError> optional_bool(const Json& object,
                                                            std::string_view key);

// Members with a default: none when absent (the caller applies the default); null fails.
std::expected<std::optional<std::string>, ArgsError> defaulted_string(const Json& object,
                                                                      std::string_view key);
std::expected<std::optional<std::uint64_t>, ArgsError> defaulted_u64(const Json& object,
                                                                     std::string_view key);
std::expected<std::optional<bool>, ArgsError> defaulted_bool(const Json& object,
                                                             std::string_view key);

}  // namespace tarnwick::tools::workspace
