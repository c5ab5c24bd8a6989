// The session directory as the parts of a Tessary use it: the path as configured and the
// session writer's destination for it (which tells write failures on standard error). The
// face holds the current one and hands it to each operation that writes or reads files.
#pragma once

#include <filesystem>
#include <memory>
#include <utility>

#include "persistence/session_writer.hpp"

namespace tarnwick {

struct SessionDir {
  std::filesystem::path path;
  persistence::DestinationPtr destination;

  static SessionDir at(std::filesystem::path path);
};

}  // namespace tarnwick
