// The turn loop's model requests: their outcome, the wait before a retry, and the plain-text
// result of a reply. The wait is a pure function in saturating arithmetic.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "agents/loop/retry.hpp"
#include "providers/error.hpp"
#include "providers/provider.hpp"

namespace tarnwick::agents::loop {

// The request was dropped because the run left its running phase; nothing was recorded.
struct Abandoned {};

struct RequestOutcome {
  std::variant<ModelResponse, ProviderError, Abandoned> value;
};

// The delay a service asked for, in milliseconds (saturating), when the error's kind honours
// one.
std::optional<std::uint64_t> server_delay_ms(const ProviderError& error);

// Whether a failed request is tried again: a transient kind, unless the service asked for a
// delay past kMaxServerDelayMs.
bool is_retried(const ProviderError& error);

// With status EndTurn and at least one text block: the texts of all text blocks joined.
std::optional<std::string> plain_text_result(const ModelResponse& response);

}  // namespace tarnwick::agents::loop
