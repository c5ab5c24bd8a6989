// Tool-call assembly with many calls: the bytes drive a sequence of `open_tool_call` and
// `add_arguments` on a ResponseBuilder (stream indexes, ids alone, neither; ids given again or
// replaced; fragments that resend the text so far) and on a plain reading of the same rules
// that searches every call in block order. Checks that both give the same key at every step
// and the same calls at the end, and that the assembled response agrees with `truncated_call`.
// A first byte of 0xff asks for many calls (up to 50,000) without the plain reading, where
// only the time limit of the run watches: assembly must stay near linear. It is rare among
// the mutations, so the runs stay fast.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/stream.hpp"
#include "support/plain_tool_calls.hpp"

namespace {

using namespace tarnwick;
using namespace tarnwick::providers;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Bytes {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool empty() const { return at >= size; }
  std::uint8_t next() { return at < size ? data[at++] : 0; }
  std::uint64_t wide() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | next();
    return v;
  }
};

// Pieces of one argument text, so that fragments sometimes resend what came before.
constexpr std::string_view kArguments = R"({"path":"src/main.cpp","content":"line\n"})";

void bulk(Bytes in) {
  const std::size_t calls = std::min<std::size_t>(50000, 16 * in.size);
  ResponseBuilder builder(ignore_stream_events());
  std::size_t made = 0;
  for (std::size_t i = 0; i < calls; ++i) {
    const std::uint8_t b = in.data[i % in.size];
    std::optional<std::uint64_t> index;
    std::string id;
    // Mostly new indexes (the stream of the issue), some ids alone, some repeats.
    if (b % 4 != 3) index = (b % 4 == 2) ? std::uint64_t{b} : i;
    if (b % 3 != 0) id = "call_" + std::to_string(b % 2 ? i : b);
    const ToolKey key = builder.open_tool_call(index, id, "read_file");
    builder.add_arguments(key, kArguments.substr(0, b % kArguments.size()));
    made = builder.blocks().size();
    if (builder.over_cap()) break;
  }
  check(made <= calls);
  auto response = std::move(builder).into_response();
  check(response.has_value() && response->content.size() == made);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Bytes in{data, size};
  const std::uint8_t mode = in.next();
  if (mode == 0xff) {
    if (size > 1) bulk(Bytes{data + 1, size - 1});
    return 0;
  }
  ResponseBuilder builder(ignore_stream_events());
  testing::PlainToolCalls plain;
  std::vector<ToolKey> keys;
  // The plain reading is quadratic: a few thousand steps are enough to reach every path.
  for (int step = 0; step < 3000 && !in.empty(); ++step) {
    const std::uint8_t op = in.next();
    if (op % 4 == 3 && !keys.empty()) {
      const ToolKey key = keys[in.next() % keys.size()];
      const std::uint8_t piece = in.next();
      const std::string_view fragment =
          kArguments.substr(piece % kArguments.size(), (piece >> 4) % kArguments.size());
      const std::string_view from_start = kArguments.substr(0, piece % kArguments.size());
      const std::string_view chosen = (op & 0x10) ? from_start : fragment;
      builder.add_arguments(key, chosen);
      plain.add(key, chosen);
      continue;
    }
    std::optional<std::uint64_t> index;
    if (op % 4 == 0) index = (op & 0x20) ? in.wide() : in.next();
    const std::uint8_t id_byte = in.next();
    const std::string id =
        (op % 4 == 2 || id_byte < 32) ? std::string() : "id" + std::to_string(id_byte % 48);
    const std::string name = (op & 0x40) ? "n" + std::to_string(op % 5) : std::string();
    const ToolKey got = builder.open_tool_call(index, id, name);
    check(got == plain.open(index, id, name));
    keys.push_back(got);
  }
  check(builder.blocks() == plain.blocks());

  builder.set_status(mode & 1 ? ResponseStatus::OutputTruncated : ResponseStatus::ToolUse);
  const bool last_blank = !plain.calls.empty() && plain.calls.back().arguments.find_first_not_of(
                                                      " \t\r\n") == std::string::npos;
  auto response = std::move(builder).into_response();
  check(response.has_value() && response->content.size() == plain.calls.size());
  if (auto cut = truncated_call(*response)) {
    check(*cut + 1 == response->content.size() && (mode & 1) != 0);
    const auto* use = response->content[*cut].get_if<ContentBlock::ToolUse>();
    check(use != nullptr && use->input.is_string() &&
          use->input.get<std::string>() == plain.calls.back().arguments);
  } else if ((mode & 1) != 0 && last_blank) {
    std::abort();  // blank arguments the output limit cut are always declined
  }
  return 0;
}
