// HTML to plain text for the fetch tool: a character-level stripper, not a parser.
//
//   strip_html("<p>a &amp; b</p>\n\n\n<p>c</p>")   // "a & b\n\nc"
//
// Tags are dropped (a "<" inside a tag starts the examination again), the contents of script
// and style blocks too, six named and all numeric entities are decoded (anything else that
// looks like one stays as written), a stray ">" is dropped; then lines are trimmed, runs of
// blank lines become one, and the whole is trimmed. One pass, linear in the input whatever its
// nesting; the input is valid UTF-8 (the body decoded lossily first).
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::tools::fetch {

std::string strip_html(std::string_view html);

}  // namespace tarnwick::tools::fetch
