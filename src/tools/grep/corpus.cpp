#include "tools/grep/corpus.hpp"

#include <sys/stat.h>

#include "os/fd.hpp"
#include "os/walk.hpp"
#include "text/text.hpp"
#include "tools/workspace/path.hpp"

namespace tarnwick::tools::grep {

namespace {

struct Collector : os::WalkVisitor {
  const Corpus::Filters* filters = nullptr;
  const std::filesystem::path* root = nullptr;
  // The root's display name and a "/" when the root lies under the working directory (then a
  // file's name is this and its path under the root); none when names are shown whole.
  std::optional<std::string> display_root;
  const std::function<bool(const CorpusFile&)>* visit = nullptr;
  std::filesystem::path full;
  std::string display;
  std::string name;

  os::WalkStep entry(const os::WalkEntry& e) override {
    if (e.kind() == os::FileKind::Directory) return os::WalkStep::Descend;
    if (e.kind() != os::FileKind::Regular) return os::WalkStep::Next;
    if (filters->glob && !filters->glob->matches(e.path())) return os::WalkStep::Next;
    if (filters->type && !filters->type->matches(e.path())) return os::WalkStep::Next;
    full = workspace::join_path(*root, e.path());
    if (display_root) {
      display.assign(*display_root);
      display.append(e.path());
      if (!text::is_valid_utf8(display)) display = workspace::display(display);
    } else {
      display = workspace::display(full.native());
    }
    name.assign(e.name());
    bool go_on = (*visit)(CorpusFile{full, display, e.directory_fd(), name.c_str()});
    return go_on ? os::WalkStep::Next : os::WalkStep::Stop;
  }
  // Unreadable directories and entries are passed over.
  os::WalkStep error(const os::WalkError&) override { return os::WalkStep::Next; }
};

}  // namespace

int CorpusFile::open(int flags) const {
  return os::openat(dir_fd, name ? name : path.c_str(), flags);
}

std::string display_name(std::string_view path, std::string_view working_dir) {
  if (auto rest = workspace::strip_prefix(path, working_dir); rest && !rest->empty())
    return workspace::display(*rest);
  return workspace::display(path);
}

Corpus Corpus::walk(std::filesystem::path working_dir, std::filesystem::path root,
                    std::optional<Glob> glob, std::optional<FileType> type) {
  Corpus corpus;
  corpus.working_dir_ = std::move(working_dir);
  corpus.root_ = std::move(root);
  corpus.filters_.glob = std::move(glob);
  corpus.filters_.type = std::move(type);
  return corpus;
}

Corpus Corpus::of_files(std::vector<std::pair<std::filesystem::path, std::string>> files) {
  Corpus corpus;
  corpus.files_ = std::move(files);
  return corpus;
}

void Corpus::for_each(const std::atomic<bool>& stop,
                      const std::function<bool(const CorpusFile&)>& visit) const {
  if (files_) {
    for (const auto& [path, display] : *files_) {
      if (stop.load(std::memory_order_relaxed)) return;
      if (!visit(CorpusFile{path, display})) return;
    }
    return;
  }
  if (stop.load(std::memory_order_relaxed)) return;
  // The root by its own type: a regular file is searched unfiltered; a missing root, or one
  // that is neither a file nor a way to a directory, gives nothing.
  struct stat st{};
  if (::lstat(root_.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    std::string display = display_name(root_.native(), working_dir_.native());
    visit(CorpusFile{root_, display});
    return;
  }
  Collector collector;
  collector.filters = &filters_;
  collector.root = &root_;
  if (auto under = workspace::strip_prefix(root_.native(), working_dir_.native())) {
    collector.display_root = std::string(*under);
    if (!under->empty()) collector.display_root->push_back('/');
  }
  collector.visit = &visit;
  os::WalkOptions options;
  options.stop = &stop;
  os::walk(root_, collector, options);
}

}  // namespace tarnwick::tools::grep
