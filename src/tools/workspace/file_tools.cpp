/*
 * Turns a model's JSON arguments into checked records, does the read, write or edit they ask for,
 * and answers the outcome as an event. Each from_json fills its record or stops at the first bad
 * argument, and each to_tool binds that record type to a handler calling the matching function in
 * files. An edit reads the content, checks it, counts the matches and only then replaces and
 * writes, so a refused edit leaves the file as it was. Counting and replacing are separate scans
 * that must agree on what a match is, because the count decides whether replacing is allowed.
 */
#include "tools/workspace/file_tools.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "embedded.hpp"
#include "text/text.hpp"
#include "tools/workspace/hints.hpp"
#include "tools/workspace/path.hpp"
#include "tools/workspace/tool_support.hpp"

namespace tarnwick::tools {

using workspace::ArgsError;

std::expected<ReadFileArgs, ArgsError> ReadFileArgs::from_json(const Json& value) {
  if (auto ok = workspace::require_object(value); !ok) return std::unexpected(ok.error());
  ReadFileArgs args;
  auto path = workspace::required_string(value, "path");
  if (!path) return std::unexpected(path.error());
  args.path = std::move(*path);
  auto offset = workspace::defaulted_u64(value, "offset");
  if (!offset) return std::unexpected(offset.error());
  // An offset left to its default becomes 1. An explicit 0 is accepted and reads from the first
  // line as well, since the line arithmetic maps both 0 and 1 to index 0.
  args.offset = offset->value_or(1);
  auto limit = workspace::optional_u64(value, "limit");
  if (!limit) return std::unexpected(limit.error());
  args.limit = *limit;
  auto column = workspace::optional_u64(value, "column");
  if (!column) return std::unexpected(column.error());
  args.column = *column;
  auto length = workspace::optional_u64(value, "length");
  if (!length) return std::unexpected(length.error());
  args.length = *length;
  return args;
}

std::expected<WriteFileArgs, ArgsError> WriteFileArgs::from_json(const Json& value) {
  if (auto ok = workspace::require_object(value); !ok) return std::unexpected(ok.error());
  auto path = workspace::required_string(value, "path");
  if (!path) return std::unexpected(path.error());
  auto content = workspace::required_string(value, "content");
  if (!content) return std::unexpected(content.error());
  return WriteFileArgs{std::move(*path), std::move(*content)};
}

std::expected<EditFileArgs, ArgsError> EditFileArgs::from_json(const Json& value) {
  if (auto ok = workspace::require_object(value); !ok) return std::unexpected(ok.error());
  auto path = workspace::required_string(value, "path");
  if (!path) return std::unexpected(path.error());
  auto old_string = workspace::required_string(value, "old_string");
  if (!old_string) return std::unexpected(old_string.error());
  auto new_string = workspace::required_string(value, "new_string");
  if (!new_string) return std::unexpected(new_string.error());
  auto replace_all = workspace::defaulted_bool(value, "replace_all");
  if (!replace_all) return std::unexpected(replace_all.error());
  return EditFileArgs{std::move(*path), std::move(*old_string), std::move(*new_string),
                      replace_all->value_or(false)};
}

namespace files {
namespace {

constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// UTF-8 continuation bytes have the top bits 10. In é (C3 A9), C3 masks to C0 and starts the
// character, while A9 masks to 80 and continues it.
bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The first character start at or after `i` (or the end).
std::size_t forward_to_boundary(std::string_view line, std::size_t i) {
  while (i < line.size() && is_continuation(line[i])) ++i;
  return i;
}

void append_number(std::string& out, std::uint64_t n) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

// Consecutive line numbers in decimal, counted up in place rather than converted each time.
class LineNumber {
 public:
  explicit LineNumber(std::uint64_t first) {
    char* end = std::to_chars(buf_, buf_ + sizeof buf_, first).ptr;
    len_ = static_cast<std::size_t>(end - buf_);
  }
  std::string_view text() const { return {buf_, len_}; }
  // Adds one from the last digit leftwards: each 9 turns to 0 and carries, and the first other
  // digit takes the carry and ends the loop, so 199 becomes 200.
  void next() {
    for (std::size_t i = len_; i-- > 0;) {
      if (buf_[i] != '9') {
        ++buf_[i];
        return;
      }
      buf_[i] = '0';
    }
    // All nines: one more digit.
    buf_[0] = '1';
    // The digits are all 0 by now, so a leading 1 and one more 0 finish the step: 999 went to 000,
    // then 100, then 1000.
    buf_[len_++] = '0';
  }

 private:
  char buf_[24];
  std::size_t len_ = 0;
};

Event failed(const ToolContext& context, std::string_view code,
             std::initializer_list<prompts::Pair> values) {
  return Event::tool_call_failed(context.directives.render(code, values));
}

Event failed_tagged(const ToolContext& context, std::string_view code,
                    std::initializer_list<prompts::Pair> values) {
  return failed(context, code, values).directive(std::string(code));
}

// Why a read's output ends before its window does, and where to read on.
std::string cut_note(const workspace::LineWindow::Stop& stop, const ToolContext& context) {
  const std::string line = std::to_string(stop.line);
  const std::string limit = std::to_string(kReadCeiling);
  if (stop.kind == workspace::LineWindow::Stop::Kind::Lines)
    return context.directives.render("read_file_output_capped", {{"line", line}, {"limit", limit}});
  const std::string column = std::to_string(stop.column);
  const std::string shown = std::to_string(stop.column - 1);
  return context.directives.render(
      "read_file_line_cut",
      {{"line", line}, {"limit", limit}, {"column", column}, {"bytes", shown}});
}

Event read_file_unguarded(const ReadFileArgs& args, const ToolContext& context,
                          const std::atomic<bool>* stop) {
  const std::filesystem::path joined = workspace::join_path(context.working_dir, args.path);
  struct stat st {};
  // Checked before reading, so that a directory is answered with its entries. stat follows links,
  // so a link to a directory counts too; if stat fails, the read below reports the reason.
  if (::stat(joined.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (auto entries = workspace::directory_entries(joined))
      return failed(context, "read_file_path_is_directory_with_entries",
                    {{"path", args.path}, {"entries", *entries}});
    return failed(context, "read_file_path_is_directory", {{"path", args.path}});
  }
  auto read = workspace::read_window(
      joined, workspace::Window{args.offset, args.limit, args.column, args.length}, kReadCeiling,
      stop);
  if (!read) {
    if (read.error().not_found) {
      const std::string hint =
          workspace::not_found_hint(context.working_dir, joined, context.directives);
      return failed(context, "read_file_not_found", {{"path", args.path}, {"hint", hint}});
    }
    return failed(context, "read_file_failed", {{"path", args.path}, {"error", read.error().text}});
  }
  if (read->binary) {
    const std::string bytes = std::to_string(read->size);
    return Event::tool_call_finished(
        context.directives.render("read_file_is_binary", {{"path", args.path}, {"bytes", bytes}}));
  }
  std::string output = std::move(read->output);
  // Set only when the ceiling ended the output, not when the window was filled or the file ran
  // out.
  if (read->stop) output.append("\n\n").append(cut_note(*read->stop, context));
  return Event::tool_call_finished(std::move(output));
}

}  // namespace

std::string_view read_file_description() {
  return tarnwick_data_read_file_description;
}
std::string_view write_file_description() {
  return tarnwick_data_write_file_description;
}
std::string_view edit_file_description() {
  return tarnwick_data_edit_file_description;
}
Json read_file_schema_document() {
  return workspace::parse_builtin_schema(tarnwick_data_read_file_schema);
}
Json write_file_schema_document() {
  return workspace::parse_builtin_schema(tarnwick_data_write_file_schema);
}
Json edit_file_schema_document() {
  return workspace::parse_builtin_schema(tarnwick_data_edit_file_schema);
}

// Numbers lines by their place in the whole text, not in the window: "a\nb\nc" with offset 2 and
// limit 1 gives "2\tb". Empty text, or an offset past the last line, gives an empty string. A line
// feed at the very end opens no further line.
std::string format_lines(std::string_view text, const ReadFileArgs& args) {
  const std::uint64_t first = args.offset == 0 ? 0 : args.offset - 1;
  std::string out;
  out.reserve(text.size() + text.size() / 4 + 16);
  std::uint64_t number = 0;  // 0-based number of the line at `pos`
  std::uint64_t taken = 0;
  std::optional<LineNumber> shown;  // `number + 1` in decimal, once lines are taken
  std::size_t pos = 0;
  while (pos < text.size()) {
    const void* found = std::memchr(text.data() + pos, '\n', text.size() - pos);
    const std::size_t nl =
        found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data())
              : text.size();
    const std::size_t next = found ? nl + 1 : text.size();
    if (number >= first) {
      // Tested before anything is appended, so a limit of 0 gives no output.
      if (args.limit && taken == *args.limit) break;
      std::string_view line = text.substr(pos, nl - pos);
      // A carriage return is dropped only as part of a line ending; on a last line without a line
      // feed it is content and stays.
      if (found && line.ends_with('\r')) line.remove_suffix(1);
      if (taken > 0) out.push_back('\n');
      if (shown) {
        shown->next();
      } else {
        shown.emplace(number + 1);
      }
      out.append(shown->text());
      if (!args.column) {
        out.push_back('\t');
        out.append(line);
      } else {
        std::size_t start = *args.column == 0 ? 0 : *args.column - 1;
        // A line shorter than the column still gets its prefix, with an empty slice: "abc" at
        // column 10 gives start 3 and prints "1:4" and a tab.
        if (start > line.size()) start = line.size();
        // May move the start past the requested column, and the printed column follows it: in "éx"
        // column 2 falls inside é, so the slice starts at byte 3.
        start = forward_to_boundary(line, start);
        std::size_t end = line.size();
        // Comparing with the remaining size keeps start plus length from overflowing. The end also
        // moves forward to a character start, so a slice can run up to three bytes over: "aéb"
        // with column 1 and length 2 gives "aé", 3 bytes.
        if (args.length && *args.length < line.size() - start)
          end = forward_to_boundary(line, start + static_cast<std::size_t>(*args.length));
        out.push_back(':');
        append_number(out, start + 1);
        out.push_back('\t');
        out.append(line.substr(start, end - start));
      }
      ++taken;
    }
    ++number;
    pos = next;
  }
  return out;
}

std::uint64_t count_occurrences(std::string_view text, std::string_view needle) {
  // One match before each character and one at the end, so "ab" counts 3 and an empty text counts
  // 1.
  if (needle.empty()) return text::count_scalars(text) + 1;
  std::uint64_t count = 0;
  std::size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string_view::npos) {
    ++count;
    // Stepping over the whole match leaves overlaps out: "aa" is found once in "aaa".
    // replace_occurrences steps the same way, so replacing all makes exactly this many
    // replacements.
    pos += needle.size();
  }
  return count;
}

std::string replace_occurrences(std::string_view text, std::string_view needle,
                                std::string_view replacement, bool all) {
  std::string out;
  if (needle.empty()) {
    out.append(replacement);
    if (!all) {
      out.append(text);
      return out;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
      out.push_back(text[i]);
      // Inserts only after a character's last byte, so no character is split: "aé" with "-"
      // becomes "-a-é-", three insertions for two characters.
      if (i + 1 == text.size() || !is_continuation(text[i + 1])) out.append(replacement);
    }
    return out;
  }
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = text.find(needle, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(replacement);
    // The search goes on in the source text, so replaced text is never matched again: "a" to "aa"
    // turns "aba" into "aabaa".
    pos = at + needle.size();
    if (!all) break;
  }
  out.append(text.substr(pos));
  return out;
}

Event read_file(const ReadFileArgs& args, const ToolContext& context,
                const std::atomic<bool>* stop) {
  try {
    return read_file_unguarded(args, context, stop);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // Both handlers are empty, so running out of memory and exceeding a string's maximum size end in
  // this one answer. Other exceptions pass through to the caller.
  return failed(context, "read_file_failed",
                {{"path", args.path}, {"error", workspace::kTooLarge}});
}

Event write_file(const WriteFileArgs& args, const ToolContext& context,
                 const workspace::Writer& writer) {
  const std::filesystem::path joined = workspace::join_path(context.working_dir, args.path);
  if (auto dir = workspace::parent(joined.native())) {
    if (auto made = workspace::create_directories(*dir); !made)
      return failed_tagged(context, "write_file_parent_not_created",
                           {{"path", args.path}, {"error", made.error()}});
  }
  if (auto written = workspace::write_whole_file(joined, args.content, writer); !written)
    return failed_tagged(context, "write_file_failed",
                         {{"path", args.path}, {"error", written.error()}});
  return Event::tool_call_finished(fmt::format("File written: {}", args.path));
}

Event edit_file(const EditFileArgs& args, const ToolContext& context,
                const workspace::Writer& writer) {
  const std::filesystem::path joined = workspace::join_path(context.working_dir, args.path);
  try {
    auto content = workspace::read_regular_file(joined);
    if (!content)
      return failed_tagged(context, "edit_file_read_failed",
                           {{"path", args.path}, {"error", content.error().text}});
    // The counting and replacing below treat bytes as UTF-8 characters, so other content is
    // refused before either runs.
    if (!text::is_valid_utf8(*content))
      return failed_tagged(context, "edit_file_read_failed",
                           {{"path", args.path}, {"error", kInvalidUtf8}});
    const std::uint64_t count = count_occurrences(*content, args.old_string);
    if (count == 0)
      return failed_tagged(context, "edit_file_old_string_not_found", {{"path", args.path}});
    // Past this check, a call without replace_all has exactly one match, which keeps the count in
    // the final message true. An empty old_string follows the same rule: it has one match in an
    // empty file, whose content then becomes new_string.
    if (count > 1 && !args.replace_all) {
      const std::string shown = std::to_string(count);
      return failed_tagged(context, "edit_file_old_string_not_unique",
                           {{"path", args.path}, {"count", shown}});
    }
    const std::string edited =
        replace_occurrences(*content, args.old_string, args.new_string, args.replace_all);
    if (auto written = workspace::rewrite_file(joined, edited, *content, writer); !written)
      return failed_tagged(context, "edit_file_write_failed",
                           {{"path", args.path}, {"error", written.error()}});
    return Event::tool_call_finished(
        fmt::format("Edited {}: replaced {} occurrence(s)", args.path, count));
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return failed_tagged(context, "edit_file_read_failed",
                       {{"path", args.path}, {"error", workspace::kTooLarge}});
}

}  // namespace files

Tool ReadFileTool::to_tool() const {
  // Bounded by its ceiling, a read runs on while the run drains; only a time limit set on the
  // tool gives it up.
  return workspace::stoppable_tool<ReadFileArgs>(
      "read_file", files::read_file_description(), true, files::read_file_schema_document(), false,
      [](const ReadFileArgs& args, const ToolContext& context, const std::atomic<bool>& stop) {
        return files::read_file(args, context, &stop);
      });
}

Tool WriteFileTool::to_tool() const {
  return workspace::blocking_tool<WriteFileArgs>(
      "write_file", files::write_file_description(), false, files::write_file_schema_document(),
      [](const WriteFileArgs& args, const ToolContext& context) {
        // Leaves the writer at its default, workspace::write_fully; the parameter lets a direct
        // caller put in another one.
        return files::write_file(args, context);
      });
}

Tool EditFileTool::to_tool() const {
  return workspace::blocking_tool<EditFileArgs>(
      "edit_file", files::edit_file_description(), false, files::edit_file_schema_document(),
      [](const EditFileArgs& args, const ToolContext& context) {
        return files::edit_file(args, context);
      });
}

}  // namespace tarnwick::tools
