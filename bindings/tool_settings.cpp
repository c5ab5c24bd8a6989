// The settings classes `CommandTool` and `FetchTool`: plain settings that become a core tool
// each time they are registered (`settings_tool`, used by `extract_tool`), from the settings
// of that moment. Builders change a copy and store it only when it was accepted, so a refused
// call leaves the object as it was.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "classes.hpp"
#include "py/args.hpp"
#include "py/class.hpp"
#include "py/method.hpp"
#include "py/ref.hpp"
#include "text/text.hpp"
#include "tools/command/command_tool.hpp"
#include "tools/fetch/fetch_tool.hpp"

namespace tarnwick::py {

namespace {

struct CommandSettings {
  CommandTool core;
  std::optional<Seconds> timeout;  // replaces the per-call `timeout_ms` rule when set
};

struct FetchSettings {
  std::optional<Seconds> timeout;
  bool impersonate = false;
  // Set only by the private test method: local names and a test CA, loopback allowed.
  std::shared_ptr<const tools::fetch::FetchTestHooks> test_hooks;
};

std::string timeout_text(const std::optional<Seconds>& timeout) {
  if (!timeout) return "None";
  return float_text(timeout->as_float());
}

// ---- CommandTool ----

PyObject* command_construct(PyTypeObject* type, std::string name) {
  return wrap(type, CommandSettings{CommandTool::create(std::move(name)), std::nullopt});
}

// One builder taking a pattern: applied to a copy, stored on success.
template <CommandTool& (CommandTool::*Rule)(std::string_view) &>
PyObject* command_pattern(PyObject* self, std::string pattern) {
  Exclusive<CommandSettings> settings(self);
  if (!settings) return nullptr;
  CommandTool copy = settings->core;
  (copy.*Rule)(pattern);
  settings->core = std::move(copy);
  return self_ref(self);
}

template <std::expected<CommandTool, ToolError> (CommandTool::*Rule)(std::string_view) const&>
PyObject* command_flag(PyObject* self, std::string flag) {
  Exclusive<CommandSettings> settings(self);
  if (!settings) return nullptr;
  auto changed = (settings->core.*Rule)(flag);
  if (!changed) return raise_value_error(changed.error().message());
  settings->core = std::move(*changed);
  return self_ref(self);
}

PyObject* command_description(PyObject* self, std::string description) {
  Exclusive<CommandSettings> settings(self);
  if (!settings) return nullptr;
  settings->core.description(description);
  return self_ref(self);
}

PyObject* command_concurrent(PyObject* self, bool concurrent) {
  Exclusive<CommandSettings> settings(self);
  if (!settings) return nullptr;
  settings->core.concurrent(concurrent);
  return self_ref(self);
}

// `timeout(seconds)` of both settings classes: refusals keep the earlier setting.
template <class Settings>
PyObject* set_timeout(PyObject* self, Seconds duration) {
  Exclusive<Settings> settings(self);
  if (!settings) return nullptr;
  settings->timeout = duration;
  return self_ref(self);
}

Tool command_to_tool(const CommandSettings& settings) {
  Tool tool = settings.core.to_tool();
  if (settings.timeout) tool.timeout = timeout_rule(*settings.timeout);
  return tool;
}

// The tool a registration would make now, as a `Tool` handle (tests read its rules).
PyObject* command_converted(PyObject* self, PyObject*) {
  Shared<CommandSettings> settings(self);
  if (!settings) return nullptr;
  return wrap(tool_type(), command_to_tool(*settings));
}

PyObject* command_repr(PyObject* self) {
  const CommandSettings& s = value_of<CommandSettings>(self);
  return new_str(fmt::format("CommandTool(name={}, allow={}, deny={}, timeout={})",
                             text::debug_quote(s.core.name()), s.core.allow_patterns().size(),
                             s.core.deny_patterns().size(), timeout_text(s.timeout)));
}

// The arguments of allow and deny, and of allow_flag and deny_flag.
#define PATTERN_DOC                                                           \
  "\n\nArgs:\n"                                                               \
  "    pattern: a command line, where \"*\" matches any run of characters,\n" \
  "        spaces included, e.g. \"git log *\"; white space around it is\n"   \
  "        removed.\n"                                                        \
  "\nReturns:\n"                                                              \
  "    The same object, for chaining.\n"                                      \
  "\nRaises:\n"                                                               \
  "    ValueError: the pattern holds a null character."
#define FLAG_DOC                                                           \
  "\n\nArgs:\n"                                                            \
  "    flag: the flag as written, e.g. \"-n\" or \"--force\".\n"           \
  "\nReturns:\n"                                                           \
  "    The same object, for chaining.\n"                                   \
  "\nRaises:\n"                                                            \
  "    ValueError: the text is no flag (such as \"x\" or \"--\"), or it\n" \
  "        holds a null character."

PyMethodDef kCommandMethods[] = {
    method<"allow($self, pattern)\n--\n\nPermit commands matching `pattern`. The first call "
           "replaces the\nbare-name default, so what is listed is what runs." PATTERN_DOC,
           command_pattern<&CommandTool::allow>, NulFreeStr>(),
    method<"allow_flag($self, flag)\n--\n\nPermit `flag` and, from the first call on, refuse "
           "every command\ncarrying a flag no rule names. A rule reaches the spelling it "
           "names and\nno other, so `-n` leaves `-n5` and `-rf` refused." FLAG_DOC,
           command_flag<&CommandTool::allow_flag>, NulFreeStr>(),
    method<"deny($self, pattern)\n--\n\nRefuse commands matching `pattern`, even when an "
           "allowed pattern\nmatches them too." PATTERN_DOC,
           command_pattern<&CommandTool::deny>, NulFreeStr>(),
    method<"deny_flag($self, flag)\n--\n\nRefuse commands carrying `flag`, even when an "
           "allowed pattern matches\nthem. `--force` also catches `--force=x`, and `-f` also "
           "catches `-rf`." FLAG_DOC,
           command_flag<&CommandTool::deny_flag>, NulFreeStr>(),
    method<"description($self, description)\n--\n\nOverride the auto-generated "
           "description.\n\nThe description shown to the model."
           "\n\nArgs:\n"
           "    description: the text. Default: one generated from the name and\n"
           "        the rules.\n"
           "\n"
           "Returns:\n"
           "    The same object, for chaining.",
           command_description, Str>(),
    method<"concurrent($self, concurrent)\n--\n\nRun this tool in parallel with the turn's "
           "other concurrent calls. Set it\nfor a tool with no side effects."
           "\n\nArgs:\n"
           "    concurrent: `True` to run beside other calls. Default: `False`.\n"
           "\n"
           "Returns:\n"
           "    The same object, for chaining.",
           command_concurrent, Bool>(),
    method<kTimeoutDoc, set_timeout<CommandSettings>, Timeout>(),
    method<"_converted($self)\n--\n\nThe tool a registration would make now (for tests).",
           command_converted>(),
    kMethodsEnd,
};

#undef PATTERN_DOC
#undef FLAG_DOC

// ---- FetchTool ----

PyObject* fetch_construct(PyTypeObject* type) {
  return wrap(type, FetchSettings{});
}

PyObject* fetch_impersonate(PyObject* self, PyObject*) {
  Exclusive<FetchSettings> settings(self);
  if (!settings) return nullptr;
  settings->impersonate = true;
  return self_ref(self);
}

// Test-only: fetches may reach this machine, names resolve to the given local addresses
// ("host:port:address") and `ca_file` is the only trusted root. Not reachable by a model or
// the environment; a program has to call it on purpose.
// Any iterable of str, as a list: "must be a list" when it is not iterable, "must hold only str"
// for another item.
std::optional<std::vector<std::string>> read_str_list(const Arg& arg, PyObject* o) {
  const std::string list_text =
      fmt::format("{}() argument '{}' must be a list", arg.function, arg.name);
  Ref items = Ref::steal(PySequence_Fast(o, list_text.c_str()));
  if (!items) return std::nullopt;
  std::vector<std::string> out;
  const Py_ssize_t n = PySequence_Size(items.get());
  for (Py_ssize_t k = 0; k < n; ++k) {
    Ref item = Ref::steal(PySequence_GetItem(items.get(), k));
    if (!item || !PyUnicode_Check(item.get())) {
      raise_type_error(
          fmt::format("{}() argument '{}' must hold only str", arg.function, arg.name));
      return std::nullopt;
    }
    auto text = utf8(item.get());
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return out;
}

PyObject* fetch_for_tests(PyObject* self, std::vector<std::string> resolve, std::string ca_file) {
  auto hooks = std::make_shared<tools::fetch::FetchTestHooks>();
  hooks->resolve = std::move(resolve);
  hooks->ca_file = std::move(ca_file);
  hooks->allow_private = true;
  Exclusive<FetchSettings> settings(self);
  if (!settings) return nullptr;
  settings->test_hooks = std::move(hooks);
  return self_ref(self);
}

Tool fetch_to_tool(const FetchSettings& settings) {
  FetchTool core;
  if (settings.timeout) core.timeout = settings.timeout->saturated();
  core.impersonate = settings.impersonate;
  core.test_hooks = settings.test_hooks;
  return core.to_tool();
}

PyObject* fetch_converted(PyObject* self, PyObject*) {
  Shared<FetchSettings> settings(self);
  if (!settings) return nullptr;
  return wrap(tool_type(), fetch_to_tool(*settings));
}

PyObject* fetch_repr(PyObject* self) {
  const FetchSettings& s = value_of<FetchSettings>(self);
  return new_str(fmt::format("FetchTool(impersonate={}, timeout={})",
                             s.impersonate ? "True" : "False", timeout_text(s.timeout)));
}

PyMethodDef kFetchMethods[] = {
    method<"impersonate($self)\n--\n\nSend the headers and HTTP/2 settings a browser "
           "sends, reaching a site\nthat refuses a client it cannot recognize as one. The "
           "TLS handshake is\nunchanged, so a site reading the ClientHello rather than "
           "the headers\nrefuses the request either way."
           "\n\nReturns:\n"
           "    The same object, for chaining.",
           fetch_impersonate>(),
    method<kTimeoutDoc, set_timeout<FetchSettings>, Timeout>(),
    method<"_for_tests($self, resolve, ca_file)\n--\n\nLet fetches reach local test "
           "servers (for tests only).",
           fetch_for_tests, Reads<read_str_list>, Str>(),
    method<"_converted($self)\n--\n\nThe tool a registration would make now (for tests).",
           fetch_converted>(),
    kMethodsEnd,
};

constexpr Constructor kCommandToolConstructor = constructor<
    "CommandTool(name)\n--\n\nRun a command the model calls by `name`, passed to "
    "`Agent.tool(...)`.\nUntil an `allow` pattern widens it, only the bare `name` "
    "runs."
    "\n\nThe command runs without a shell, in the agent's `dir`, its arguments\n"
    "passed as given; it is no sandbox. The model may pass `timeout_ms`\n"
    "(default 120 seconds, at most 600); `timeout` fixes the limit instead.\n"
    "\n"
    "Args:\n"
    "    name: the program, found on `PATH`; also the tool's name.\n"
    "\n"
    "Raises:\n"
    "    ValueError: the name holds a null character.",
    command_construct, NulFreeStr>();

constexpr Constructor kFetchToolConstructor = constructor<
    "FetchTool()\n--\n\nFetch a URL and read its body, passed to "
    "`Agent.tool(...)`. Requests carry\ntarnwick's own user agent until "
    "`impersonate()` changes that."
    "\n\nThe \"fetch\" tool: one public web page, an \"http://\" address fetched over\n"
    "https, HTML read as text; addresses of this machine and of private\n"
    "networks are refused. Default timeout: 60 seconds.",
    fetch_construct>();

}  // namespace

PyTypeObject* command_tool_type() {
  return class_type<CommandSettings>(kCommandToolConstructor.spec(kCommandMethods, command_repr));
}

PyTypeObject* fetch_tool_type() {
  return class_type<FetchSettings>(kFetchToolConstructor.spec(kFetchMethods, fetch_repr));
}

std::optional<Tool> settings_tool(PyObject* o) {
  PyTypeObject* commands = command_tool_type();
  if (!commands) return std::nullopt;
  if (is_a(o, commands)) {
    Shared<CommandSettings> settings(o);
    if (!settings) return std::nullopt;
    return command_to_tool(*settings);
  }
  PyTypeObject* fetches = fetch_tool_type();
  if (!fetches) return std::nullopt;
  if (is_a(o, fetches)) {
    Shared<FetchSettings> settings(o);
    if (!settings) return std::nullopt;
    return fetch_to_tool(*settings);
  }
  return std::nullopt;
}

}  // namespace tarnwick::py
