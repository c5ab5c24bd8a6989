// Code-shape search: the `syntax: "code"` side of the grep tool.
//
// The pattern is parsed once per call with the structural code matcher (default word
// characters, the three bracket pairs, ASCII case folding under `-i`); optional `constraints`
// pin captures to regular expressions. Files are read as the regular-expression search reads
// them: the first NUL byte ends a file (content mode notes it after the file's matches, in
// the same words), and files that cannot be opened are passed over. At most `kMaxFileBytes`
// of a file are searched; the text must be valid UTF-8. The matcher gets
// `codegrep::matcher::step_budget` steps per file. A file cut at either bound is noted in every
// mode: among the lines in content mode, in the result's `notes` otherwise. A file
// whose search fails (out of memory) is passed over, noted in content mode, and the other
// files' matches still come back. The matches that pass the constraints are answered in the
// grep result object of the call's mode, paged as the regular-expression search pages. Context
// counts, `-n` and `multiline` have no effect here.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codegrep/matcher.hpp"
#include "event/event.hpp"
#include "prompts/directives.hpp"
#include "tools/grep/args.hpp"
#include "tools/grep/corpus.hpp"

namespace tarnwick::tools::code {

// The bytes of one file a code-shape search reads at most. Tokens take up to 16 bytes per
// byte of text, so this bounds a search's memory per file.
inline constexpr std::size_t kMaxFileBytes = std::size_t{8} << 20;

// One event: the result object, or a failure with the rendered directive text.
Event run(const grep::Corpus& corpus, const grep::Query& query, const std::atomic<bool>& stop,
          const prompts::DirectiveStore& directives);

// Tabs, line feeds and carriage returns written as "\t", "\n", "\r"; past 250 characters,
// the first 250 and "...".
std::string render_summary(std::string_view text);

// "${name}={summary}" for each capture, in order.
std::vector<std::string> render_captures(
    const std::vector<std::pair<codegrep::matcher::Metavariable, codegrep::matcher::Loc>>&
        captures);

}  // namespace tarnwick::tools::code
