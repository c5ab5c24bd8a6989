// Environment: the replaceable lookup through which the providers and the HTTP layer read
// environment variables (provider selection, extra root certificates, proxies). Tests hand
// in a fixed map instead of changing the process environment.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::providers {

class Environment {
 public:
  using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

  explicit Environment(Lookup lookup);

  // The process environment (getenv at each lookup).
  static Environment process();
  // Exactly these variables, nothing else.
  static Environment from_map(std::map<std::string, std::string, std::less<>> vars);

  // The value as found, when present.
  std::optional<std::string> raw(std::string_view name) const;
  // The value when the variable counts as set: present, valid UTF-8 and not empty.
  std::optional<std::string> get(std::string_view name) const;

 private:
  std::shared_ptr<const Lookup> lookup_;
};

}  // namespace tarnwick::providers
