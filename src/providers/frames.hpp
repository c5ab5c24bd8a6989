// Tool-call frame recovery: some models served through the chat-completions protocol write
// a tool call into their text instead of (or besides) making it natively, as
//
//   <tool_call><function=NAME><parameter=KEY>VALUE</parameter>...</function></tool_call>
//
// After assembly every such response is searched for frames in its text and thinking blocks.
// Depending on why the model stopped, frames are declined, or turned into real calls: a frame
// fills a native call that arrived without arguments, a frame repeating a native call is
// dropped silently, one contradicting it is declined, and one without a native counterpart
// becomes a new call. Every decision but the silent drop is reported through `on_event`,
// before the content is rebuilt. I/O-free; nothing here fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/provider.hpp"

namespace tarnwick::providers {

struct FramedCall {
  enum class Source { Text, Thinking };
  Source source = Source::Text;
  std::size_t block = 0;  // position in the response's content
  std::string name;       // as written
  std::vector<std::pair<std::string, std::string>> parameters;  // in frame order, unique keys
  std::size_t start = 0;                                        // first byte of "<tool_call>"
  std::size_t end = 0;                                          // the byte after "</tool_call>"

  // {key: value as a JSON string, ...}: the parameters never parsed.
  Json build_input() const;
  bool operator==(const FramedCall&) const = default;
};

// The frames of one block's text, front to back. Text that breaks the grammar is no frame.
std::vector<FramedCall> find_frames(std::string_view text, FramedCall::Source source,
                                    std::size_t block);

// The text ranges to cut, per Text block.
struct AppliedFrames {
  std::map<std::size_t, std::vector<std::pair<std::size_t, std::size_t>>> cuts;
  // Cuts the ranges out of their blocks and removes Text blocks left empty.
  void rebuild_response(ModelResponse& response) const;
};

class FrameRecovery {
 public:
  // `request` and `response` must outlive the recovery.
  FrameRecovery(const ModelRequest& request, ModelResponse& response, OnStreamEvent on_event);

  // Everything: find frames, decide by status, fill, repeat, decline, add new calls, rebuild.
  void recover_response();

  // One native call of the response: its id, canonical name, input and content position.
  struct NativeCall {
    std::string id;
    std::string name;
    std::size_t block = 0;
  };
  // Every ToolUse block of the response, grouped by canonical name in content order.
  void index_native_calls();

 private:
  std::string canonical(std::string_view name) const;
  std::string new_id();
  void decide(const FramedCall& frame);

  const ModelRequest& request_;
  ModelResponse& response_;
  OnStreamEvent on_event_;
  std::vector<FramedCall> frames_;
  std::vector<NativeCall> natives_;
  std::set<std::string, std::less<>> ids_in_use_;
  std::map<std::string, std::vector<std::size_t>, std::less<>> natives_by_name_;  // into natives_
  std::map<std::string, std::size_t, std::less<>> frames_seen_;
  AppliedFrames applied_;
  std::vector<std::pair<std::size_t, Json>> fills_;  // content position, new input
  std::vector<ContentBlock> new_calls_;
  std::uint64_t counter_ = 0;
};

}  // namespace tarnwick::providers
