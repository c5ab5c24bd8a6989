#include "tools/code/search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <re2/re2.h>

#include "codegrep/ast.hpp"
#include "codegrep/token.hpp"
#include "os/fd.hpp"
#include "text/text.hpp"
#include "tools/grep/render.hpp"
#include "tools/grep/searcher.hpp"

namespace tarnwick::tools::code {

namespace {

constexpr std::size_t kSummaryChars = 250;

struct Constraint {
  std::string name;
  std::unique_ptr<const RE2> re;
};

Event failure(const prompts::DirectiveStore& directives, std::string_view name,
              std::initializer_list<prompts::Pair> pairs) {
  return Event::tool_call_failed(directives.render(name, pairs));
}

// The constraints of the call, or the failure of the first element that is not usable.
std::expected<std::vector<Constraint>, Event> read_constraints(
    const Json& value, const codegrep::Pattern& pattern,
    const prompts::DirectiveStore& directives) {
  std::vector<Constraint> out;
  if (!value.is_array()) return out;
  auto names = pattern.metavariable_names();
  for (const Json& item : value) {
    const Json* metavariable = nullptr;
    const Json* regex = nullptr;
    if (item.is_object()) {
      auto m = item.find("metavariable");
      auto r = item.find("regex");
      if (m != item.end() && m->is_string()) metavariable = &*m;
      if (r != item.end() && r->is_string()) regex = &*r;
    }
    std::string_view name;
    if (metavariable) {
      name = metavariable->get_ref<const std::string&>();
      while (name.starts_with('$')) name.remove_prefix(1);
    }
    if (!metavariable || !regex || name.empty() || regex->get_ref<const std::string&>().empty())
      return std::unexpected(failure(directives, "code_constraint_incomplete", {}));
    if (!names.contains(name))
      return std::unexpected(
          failure(directives, "code_constraint_metavariable_unknown", {{"name", name}}));
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_unique<const RE2>(regex->get_ref<const std::string&>(), options);
    if (!re->ok())
      return std::unexpected(failure(directives, "code_constraint_regex_rejected",
                                     {{"name", name}, {"error", re->error()}}));
    out.push_back(Constraint{std::string(name), std::move(re)});
  }
  return out;
}

bool passes(const codegrep::matcher::Match& match, const std::vector<Constraint>& constraints) {
  for (const Constraint& c : constraints) {
    auto it = std::find_if(match.captures.begin(), match.captures.end(),
                           [&c](const auto& capture) { return capture.first.name == c.name; });
    if (it == match.captures.end()) return false;
    std::string_view text = it->second.text;
    if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *c.re)) return false;
  }
  return true;
}

// Line and byte column (both from 1) of byte offsets met in increasing order.
class Positions {
 public:
  explicit Positions(std::string_view text) : text_(text) {}
  std::pair<std::uint64_t, std::uint64_t> at(std::size_t pos) {
    for (; scanned_ < pos; ++scanned_) {
      if (text_[scanned_] == '\n') {
        ++line_;
        line_start_ = scanned_ + 1;
      }
    }
    return {line_, pos - line_start_ + 1};
  }

 private:
  std::string_view text_;
  std::size_t scanned_ = 0;
  std::size_t line_start_ = 0;
  std::uint64_t line_ = 1;
};

// The searchable text of one file: its bytes up to the first NUL, at most `kMaxFileBytes`.
struct FileText {
  std::string bytes;
  std::optional<std::uint64_t> nul_offset;  // where a NUL byte ended the text
  bool cut = false;                         // the bound ended the text
};

// Reads the regular corpus file as regular-expression search does (non-blocking open, the
// first NUL ends it), keeping at most `kMaxFileBytes` bytes; a cut ends on a whole character.
// None when the file cannot be opened or read, or is no regular file (such files are passed
// over, as there).
std::optional<FileText> read_file_text(const grep::CorpusFile& file,
                                       const std::atomic<bool>& stop) {
  os::Fd fd(file.open(O_RDONLY | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st{};
  if (os::fstat(fd.get(), st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileText out;
  constexpr std::size_t kChunk = 64 * 1024;
  while (out.bytes.size() <= kMaxFileBytes) {
    if (stop.load(std::memory_order_relaxed)) return std::nullopt;
    const std::size_t old = out.bytes.size();
    const std::size_t room = std::min(kChunk, kMaxFileBytes + 1 - old);
    ssize_t n = 0;
    out.bytes.resize_and_overwrite(old + room, [&](char* data, std::size_t) {
      n = os::read(fd.get(), data + old, room);
      return old + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (const void* nul = std::memchr(out.bytes.data() + old, '\0', static_cast<std::size_t>(n))) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(nul) - out.bytes.data());
      out.bytes.resize(at);
      out.nul_offset = at;
      return out;
    }
  }
  if (out.bytes.size() > kMaxFileBytes) {
    out.cut = true;
    // The rest of the text, cut on a character boundary.
    out.bytes.resize(text::cut_bytes(out.bytes, kMaxFileBytes).size());
  }
  return out;
}

}  // namespace

std::string render_summary(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\t':
        escaped += "\\t";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\r':
        escaped += "\\r";
        break;
      default:
        escaped.push_back(c);
    }
  }
  std::string_view cut = text::cut_scalars(escaped, kSummaryChars);
  if (cut.size() == escaped.size()) return escaped;
  return fmt::format("{}...", cut);
}

std::vector<std::string> render_captures(
    const std::vector<std::pair<codegrep::matcher::Metavariable, codegrep::matcher::Loc>>&
        captures) {
  std::vector<std::string> items;
  items.reserve(captures.size());
  for (const auto& [variable, loc] : captures)
    items.push_back(fmt::format("${}={}", variable.name, render_summary(loc.text)));
  return items;
}

Event run(const grep::Corpus& corpus, const grep::Query& query, const std::atomic<bool>& stop,
          const prompts::DirectiveStore& directives) {
  auto pattern = codegrep::Pattern::parse(query.pattern,
                                          codegrep::conf::Conf::defaults(query.case_insensitive));
  if (!pattern) return failure(directives, "code_pattern_rejected", {{"error", pattern.error()}});
  auto constraints = read_constraints(query.constraints, *pattern, directives);
  if (!constraints) return std::move(constraints.error());

  std::vector<std::string> names;
  std::vector<grep::CountEntry> counts;
  std::vector<std::string> notes;  // of files searched only in part (count and files modes)
  // As in the regular-expression search, printing stops once the page and one line more exist.
  grep::ContentOutput output = grep::ContentOutput::for_page(query.head_limit, query.offset);
  std::string line;
  const bool content = query.mode == grep::OutputMode::Content;
  auto out_of_memory = [&](const grep::CorpusFile& file) {
    if (content && !output.full)
      output.add_line(fmt::format("{}: not searched: out of memory", file.display));
  };
  corpus.for_each(stop, [&](const grep::CorpusFile& file) {
    // One file's failure (no memory for its tokens, say) is that file's alone: the search
    // goes on with the next one, and content mode says which file was not searched.
    std::uint64_t kept = 0;
    try {
      auto read = read_file_text(file, stop);
      if (!read || !text::is_valid_utf8(read->bytes)) return true;
      const std::string& bytes = read->bytes;
      const auto tokens = codegrep::token::scan(bytes, pattern->conf(), false, &stop);
      codegrep::matcher::SearchStats stats;
      auto matches = codegrep::matcher::search_tokens(
          *pattern, bytes, tokens, &stop, &stats, codegrep::matcher::step_budget(tokens.size()));
      Positions positions(bytes);
      for (const auto& match : matches) {
        if (!passes(match, *constraints)) continue;
        ++kept;
        if (!content) continue;
        if (output.full) break;
        auto [number, column] = positions.at(match.start);
        line =
            fmt::format("{}:{}:{}: {}", file.display, number, column, render_summary(match.text));
        if (!match.captures.empty())
          line += fmt::format(" [{}]", fmt::join(render_captures(match.captures), ", "));
        output.add_line(line);
      }
      // A search cut short is said in every mode: content mode prints the note among the
      // lines, the others answer it beside their names or counts.
      std::optional<std::string> note;
      if (stats.over_budget) {
        const std::string steps = std::to_string(stats.steps);
        note = directives.render("code_search_steps_exhausted",
                                 {{"file", file.display}, {"steps", steps}});
      } else if (read->cut) {  // a NUL byte ends the text before any cut
        const std::string mib = std::to_string(kMaxFileBytes >> 20);
        note = directives.render("code_search_file_cut", {{"file", file.display}, {"mib", mib}});
      }
      if (content && !output.full) {
        if (stats.over_budget)
          output.add_line(*note);
        else if (read->nul_offset && kept > 0)
          output.add_line(grep::nul_notice(file.display, *read->nul_offset));
        else if (note)
          output.add_line(*note);
      } else if (!content && note) {
        notes.push_back(std::move(*note));
      }
    } catch (const std::bad_alloc&) {
      out_of_memory(file);
    } catch (const std::length_error&) {
      out_of_memory(file);
    }
    if (kept > 0 && query.mode == grep::OutputMode::FilesWithMatches)
      names.emplace_back(file.display);
    if (kept > 0 && query.mode == grep::OutputMode::Count)
      counts.emplace_back(std::string(file.display), kept);
    return !output.full;
  });

  switch (query.mode) {
    case grep::OutputMode::FilesWithMatches:
      return grep::render_files(names, query, notes);
    case grep::OutputMode::Count:
      return grep::render_count(counts, query, notes);
    case grep::OutputMode::Content:
      break;
  }
  return grep::render_content(output.text, query, output.full && query.head_limit == 0);
}

}  // namespace tarnwick::tools::code
