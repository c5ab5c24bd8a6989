/*
 * Reads a path into components that are views of the caller's bytes, then compares, strips and
 * cuts paths by those pieces rather than by raw text, so "a//b" and "a/b" count as equal. Because
 * each view points into the path it came from, an offset can be recovered by pointer subtraction,
 * and the results are views of the same storage. The caller must keep the path's bytes alive for
 * as long as it uses them.
 */
#include "tools/workspace/path.hpp"

#include <cstddef>

#include "text/text.hpp"

namespace tarnwick::tools::workspace {

std::filesystem::path join_path(const std::filesystem::path& working_dir, std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::filesystem::path(std::string(path));
  const std::string& base = working_dir.native();
  std::string joined;
  joined.reserve(base.size() + 1 + path.size());
  joined = base;
  if (!joined.empty() && joined.back() != '/') joined.push_back('/');
  joined.append(path);
  return std::filesystem::path(std::move(joined));
}

std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  std::size_t pos = 0;
  if (!path.empty() && path.front() == '/') {
    out.push_back({Component::Kind::Root, path.substr(0, 1)});
    while (pos < path.size() && path[pos] == '/') ++pos;
  }
  // False from the start for an absolute path, so "/./a" gives the root and "a", while "./a" gives
  // a current-directory component and "a".
  bool first = out.empty();
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(pos, end - pos);
    if (piece == "..") {
      out.push_back({Component::Kind::ParentDir, piece});
    } else if (piece == ".") {
      if (first) out.push_back({Component::Kind::CurDir, piece});
    } else if (!piece.empty()) {
      out.push_back({Component::Kind::Normal, piece});
    }
    first = false;
    // For the last piece `end` is the size, so `pos` lands one past it and the loop ends.
    pos = end + 1;
  }
  return out;
}

namespace {

bool same(const Component& a, const Component& b) {
  return a.kind == b.kind && (a.kind != Component::Kind::Normal || a.text == b.text);
}

// The number of components of `base` when they lead `path`'s, else none.
std::optional<std::size_t> prefix_length(const std::vector<Component>& path,
                                         const std::vector<Component>& base) {
  if (base.size() > path.size()) return std::nullopt;
  for (std::size_t i = 0; i < base.size(); ++i)
    if (!same(path[i], base[i])) return std::nullopt;
  return base.size();
}

// Loops because removing one ending can expose another: "a/./" becomes "a/.", then "a". A lone "/"
// shrinks to "", which is why `parent` answers for the root separately.
std::string_view trim_trailing(std::string_view s) {
  while (true) {
    if (s.ends_with("/")) {
      s.remove_suffix(1);
    } else if (s.ends_with("/.")) {
      s.remove_suffix(2);
    } else {
      return s;
    }
  }
}

}  // namespace

bool starts_with(std::string_view path, std::string_view base) {
  return prefix_length(components(path), components(base)).has_value();
}

bool lies_within(std::string_view path, std::string_view base) {
  auto comps = components(path);
  auto n = prefix_length(comps, components(base));
  if (!n) return false;
  // Each ".." takes back one name after `base`; the path climbs out only when there is none.
  std::size_t depth = 0;
  for (std::size_t i = *n; i < comps.size(); ++i) {
    if (comps[i].kind == Component::Kind::Normal) {
      ++depth;
    } else if (comps[i].kind == Component::Kind::ParentDir) {
      if (depth == 0) return false;
      --depth;
    }
  }
  return true;
}

std::optional<std::string_view> strip_prefix(std::string_view path, std::string_view base) {
  auto comps = components(path);
  auto n = prefix_length(comps, components(base));
  if (!n) return std::nullopt;
  // No component is left to index here; "a/" against "a" also ends at this point.
  if (*n == comps.size()) return std::string_view();
  // The component's view lies inside `path`, so the pointer difference is its offset: for "a//b/"
  // against "a" it is 3, and the rest "b/" is trimmed to "b".
  const std::size_t start = static_cast<std::size_t>(comps[*n].text.data() - path.data());
  return trim_trailing(path.substr(start));
}

std::optional<std::string_view> parent(std::string_view path) {
  auto comps = components(path);
  if (comps.empty() || comps.back().kind == Component::Kind::Root) return std::nullopt;
  // For "a/b/" the last component starts at 2, so the head is "a/" and the result "a".
  const std::size_t start = static_cast<std::size_t>(comps.back().text.data() - path.data());
  std::string_view head = path.substr(0, start);
  // Keep the root's own slash: the parent of "/a" is "/".
  if (comps.size() == 2 && comps.front().kind == Component::Kind::Root) return path.substr(0, 1);
  return trim_trailing(head);
}

std::vector<std::string_view> names(std::string_view path) {
  std::vector<std::string_view> out;
  for (const Component& c : components(path))
    if (c.kind == Component::Kind::Normal) out.push_back(c.text);
  return out;
}

std::string display(std::string_view path) {
  return text::lossy_utf8(path);
}

}  // namespace tarnwick::tools::workspace
