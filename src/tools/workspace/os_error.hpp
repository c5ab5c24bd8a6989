// Operating-system error texts of the workspace tools (file tools, glob, grep).
//
// One grammar for every OS failure a model is shown: the system's message for the error
// number, then " (os error N)", e.g. "No such file or directory (os error 2)". The same text
// `IoError` carries for session files, so both read alike.
#pragma once

#include <string>

namespace tarnwick::tools::workspace {

// "{} (os error {})" for the error number `err`.
std::string os_error_text(int err);

}  // namespace tarnwick::tools::workspace
