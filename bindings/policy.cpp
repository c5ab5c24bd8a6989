// The Policy class: one core `Policy` value, built from keywords and read through read-only
// properties. A changed policy is a new object.
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "agents/policy.hpp"
#include "classes.hpp"
#include "py/args.hpp"
#include "py/class.hpp"
#include "py/method.hpp"
#include "py/ref.hpp"

namespace tarnwick::py {

namespace {

// Builds a policy from the nine settings; an empty optional stands for `None` or an argument left
// out. Two kinds of settings are treated differently below: where empty is itself a meaning ("no
// limit"), the optional is stored as it is, and where the core has a working default, the field is
// written only if a value came.
PyObject* construct(PyTypeObject* type, std::optional<std::uint32_t> max_turns,
                    std::optional<std::uint64_t> max_input_tokens,
                    std::optional<std::uint64_t> max_output_tokens,
                    std::optional<std::uint32_t> max_request_tokens,
                    std::optional<std::uint32_t> max_schema_retries,
                    std::optional<std::uint32_t> max_request_retries,
                    std::optional<std::chrono::nanoseconds> request_retry_delay,
                    std::optional<std::chrono::nanoseconds> max_time,
                    std::optional<double> compaction_threshold) {
  // Starts with the core's own defaults, which the guarded assignments below keep when no value
  // was given.
  Policy policy;
  policy.max_turns = max_turns;
  policy.max_input_tokens = max_input_tokens;
  policy.max_output_tokens = max_output_tokens;
  policy.max_request_tokens = max_request_tokens;
  // Left out: the core's defaults.
  if (max_schema_retries) policy.max_schema_retries = *max_schema_retries;
  if (max_request_retries) policy.max_request_retries = *max_request_retries;
  if (request_retry_delay) policy.request_retry_delay = *request_retry_delay;
  // Stored without a test, because empty means "no time limit" and `get_max_time` reads it back as
  // `None`.
  policy.max_time = max_time;
  // Also stored when empty, so the property answers `None` for "use the built-in share" instead of
  // a number the caller did not give.
  policy.compaction_threshold = compaction_threshold;
  return wrap(type, std::move(policy));
}

// Gives the getters a const reference into the Python object's own value: nothing is copied,
// nothing can be changed through it, and it must not be kept longer than `self` lives.
const Policy& policy_of(PyObject* self) {
  return value_of<Policy>(self);
}

// Whole seconds and the rest are converted apart, since a large nanosecond count has more digits
// than a double holds and would be rounded before the division. 1'500'000'000 ns gives 1 +
// 500'000'000 / 1e9 = 1.5. Both parts carry the sign of the count, so -1'500'000'000 gives -1 -
// 0.5.
PyObject* seconds(std::chrono::nanoseconds d) {
  const auto count = d.count();
  return PyFloat_FromDouble(static_cast<double>(count / 1'000'000'000) +
                            static_cast<double>(count % 1'000'000'000) / 1e9);
}

// Serves the 32-bit and the 64-bit limits alike, as both widen to `unsigned long long` without
// loss. Empty becomes `None`, so a limit of 0 stays distinct from no limit.
template <class T>
PyObject* optional_int(const std::optional<T>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*v);
}

// Like the other getters, returns a new reference that the caller must release; `shown` relies on
// this. The second parameter is the closure slot, null in `kProperties`.
PyObject* get_max_turns(PyObject* self, void*) {
  return optional_int(policy_of(self).max_turns);
}
PyObject* get_max_input_tokens(PyObject* self, void*) {
  return optional_int(policy_of(self).max_input_tokens);
}
PyObject* get_max_output_tokens(PyObject* self, void*) {
  return optional_int(policy_of(self).max_output_tokens);
}
PyObject* get_max_request_tokens(PyObject* self, void*) {
  return optional_int(policy_of(self).max_request_tokens);
}
// The core field is an optional, so this goes through `optional_int`, unlike the plain number
// behind `max_request_retries`.
PyObject* get_max_schema_retries(PyObject* self, void*) {
  return optional_int(policy_of(self).max_schema_retries);
}
// A plain number in the core, so there is no `None` case.
PyObject* get_max_request_retries(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(policy_of(self).max_request_retries);
}
// Held in nanoseconds and read in seconds: 500'000'000 comes out as 0.5.
PyObject* get_request_retry_delay(PyObject* self, void*) {
  return seconds(policy_of(self).request_retry_delay);
}
PyObject* get_max_time(PyObject* self, void*) {
  const auto& v = policy_of(self).max_time;
  if (!v) Py_RETURN_NONE;
  return seconds(*v);
}
PyObject* get_compaction_threshold(PyObject* self, void*) {
  const auto& v = policy_of(self).compaction_threshold;
  if (!v) Py_RETURN_NONE;
  return PyFloat_FromDouble(*v);
}

// Takes over the reference to `value` and gives its Python repr as text. A null `value`, from a
// getter that failed, or a failing repr yields "?", so one bad field does not spoil the whole
// text.
std::string shown(PyObject* value) {
  Ref r = Ref::steal(value ? PyObject_Repr(value) : nullptr);
  // Released after the repr is made, which still needs the object; the X form accepts null.
  Py_XDECREF(value);
  auto text = r ? utf8(r.get()) : std::nullopt;
  if (!text) {
    // The error must go: `repr` returns a string, and Python reports a result returned with an
    // exception still set as a `SystemError`.
    PyErr_Clear();
    return "?";
  }
  return *text;
}

// Reuses the getters so the text shows what the properties return, such as `max_turns=5,
// max_input_tokens=None`. The placeholders are filled by position, so the calls must keep the
// order of the names.
PyObject* repr(PyObject* self) {
  return new_str(fmt::format(
      "Policy(max_turns={}, max_input_tokens={}, max_output_tokens={}, max_request_tokens={}, "
      "max_schema_retries={}, max_request_retries={}, request_retry_delay={}, max_time={}, "
      "compaction_threshold={})",
      shown(get_max_turns(self, nullptr)), shown(get_max_input_tokens(self, nullptr)),
      shown(get_max_output_tokens(self, nullptr)), shown(get_max_request_tokens(self, nullptr)),
      shown(get_max_schema_retries(self, nullptr)), shown(get_max_request_retries(self, nullptr)),
      shown(get_request_retry_delay(self, nullptr)), shown(get_max_time(self, nullptr)),
      shown(get_compaction_threshold(self, nullptr))));
}

// Every setter slot is null, which makes Python refuse assignment. The all-null entry marks the
// end of the table and must stay last.
PyGetSetDef kProperties[] = {
    {"max_turns", get_max_turns, nullptr, "Get the turn limit, or `None` when there is none.",
     nullptr},
    {"max_input_tokens", get_max_input_tokens, nullptr,
     "Get the input-token limit, or `None` when there is none.", nullptr},
    {"max_output_tokens", get_max_output_tokens, nullptr,
     "Get the output-token limit, or `None` when there is none.", nullptr},
    {"max_request_tokens", get_max_request_tokens, nullptr,
     "Get the per-request output-token limit, or `None` when there is none.", nullptr},
    {"max_schema_retries", get_max_schema_retries, nullptr,
     "Get the schema-retry limit, 10 until it is changed.", nullptr},
    {"max_request_retries", get_max_request_retries, nullptr,
     "Get the request-retry limit, 10 until it is changed.", nullptr},
    {"request_retry_delay", get_request_retry_delay, nullptr,
     "Get the delay between retries, in seconds.", nullptr},
    {"max_time", get_max_time, nullptr,
     "Get the elapsed-duration limit in seconds, or `None` when there is none.", nullptr},
    {"compaction_threshold", get_compaction_threshold, nullptr,
     "Get how full the context window may get before compaction fires, or\n`None` when the "
     "built-in default applies.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The text up to `--` is the signature Python shows, and its leading `*` makes all arguments
// keyword-only. The nine converters at the end pair by position with the parameters of `construct`
// after `type`. A new setting therefore touches this text, the converter list, `construct`, a
// getter, `kProperties` and `repr`.
constexpr Constructor kPolicyConstructor = constructor<
    "Policy(*, max_turns=None, max_input_tokens=None, max_output_tokens=None, "
    "max_request_tokens=None, max_schema_retries=None, max_request_retries=None, "
    "request_retry_delay=None, max_time=None, compaction_threshold=None)\n--\n\n"
    "Set execution limits, request retries, and compaction behavior."
    "\n\nA policy is a value: `Tessary.set_policy` takes a copy, and a changed\n"
    "policy is a new `Policy`. Every argument is keyword-only; `None` leaves\n"
    "the default.\n"
    "\n"
    "Args:\n"
    "    max_turns: the run ends once this many turns have started (a turn\n"
    "        is one claim or resume of a task). Default: no limit.\n"
    "    max_input_tokens: the run ends once the session's input tokens\n"
    "        reach this. Default: no limit.\n"
    "    max_output_tokens: likewise for output tokens. Default: no limit.\n"
    "    max_request_tokens: the output-token limit sent with every request.\n"
    "        Default: none sent (Anthropic requests then carry 8192).\n"
    "    max_schema_retries: setbacks in a row (a reply without a tool call\n"
    "        on a schema task, a failed tool call) before the task fails; a\n"
    "        successful call resets the count, so 2 allows one retry.\n"
    "        Default: 10.\n"
    "    max_request_retries: retries of a request that failed in a way a\n"
    "        retry may mend (rate limits, refused connections, interrupted\n"
    "        streams, some 5xx). Default: 10.\n"
    "    request_retry_delay: seconds before the first retry, doubled at\n"
    "        each retry up to 32, plus up to a quarter more. Default: 0.5.\n"
    "    max_time: seconds; the run ends this long after its first task\n"
    "        started. Default: no limit.\n"
    "    compaction_threshold: the share of the model's context window at\n"
    "        which the conversation is summarised. Default: 0.85.\n"
    "\n"
    "Raises:\n"
    "    ValueError: a duration is negative, not finite, or too large.\n"
    "    OverflowError: a count is negative or too large.",
    construct, NoneOr<U32>, NoneOr<U64>, NoneOr<U64>, NoneOr<U32>, NoneOr<U32>, NoneOr<U32>,
    NoneOr<Duration>, NoneOr<Duration>, NoneOr<Real>>();

}  // namespace

// The null stands where `model_type` passes its method table: a policy has properties but no
// methods.
PyTypeObject* policy_type() {
  return class_type<Policy>(kPolicyConstructor.spec(nullptr, repr, kProperties));
}

// For a policy that already exists in C++: it skips `construct` and moves the value into a new
// Python object.
PyObject* wrap_policy(Policy policy) {
  return wrap(policy_type(), std::move(policy));
}

}  // namespace tarnwick::py
