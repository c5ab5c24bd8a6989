// Code-shape search: the `syntax: "code"` side of the grep tool.
//
// The pattern is parsed once per call with the structural code matcher (default word
// characters, the three bracket pairs, ASCII case folding under `-i`); optional `constraints`
// pin captures to regular expressions. Every corpus file that reads as valid UTF-8 is searched
// whole, and the matches that pass the constraints are answered in the grep result object of
// the call's mode, paged as the regular-expression search pages. Context counts, `-n` and
// `multiline` have no effect here.
#pragma once

#include <atomic>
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
