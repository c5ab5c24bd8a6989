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
#include "py/ref.hpp"

namespace tarnwick::py {

namespace {

enum Param : std::size_t {
  kMaxTurns,
  kMaxInputTokens,
  kMaxOutputTokens,
  kMaxRequestTokens,
  kMaxSchemaRetries,
  kMaxRequestRetries,
  kRequestRetryDelay,
  kMaxTime,
  kCompactionThreshold,
};

const Signature kSig{"Policy",
                     {"max_turns", "max_input_tokens", "max_output_tokens", "max_request_tokens",
                      "max_schema_retries", "max_request_retries", "request_retry_delay",
                      "max_time", "compaction_threshold"},
                     0,
                     0};

bool given(const Args& a, std::size_t i) {
  return a.given(i) && a[i] != Py_None;
}

// A duration keyword: seconds converted exactly, the refusals naming the keyword.
std::optional<std::chrono::nanoseconds> duration_keyword(const Args& a, std::size_t i) {
  auto seconds = real_arg(kSig, a, i);
  if (!seconds) return std::nullopt;
  auto duration = timeout_duration(*seconds, kSig.params[i]);
  if (!duration) {
    raise_value_error(duration.error());
    return std::nullopt;
  }
  return duration->saturated();
}

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a;
  if (!parse(kSig, args, kwargs, a)) return nullptr;
  Policy policy;
  if (given(a, kMaxTurns)) {
    auto v = u32_arg(kSig, a, kMaxTurns);
    if (!v) return nullptr;
    policy.max_turns = *v;
  }
  if (given(a, kMaxInputTokens)) {
    auto v = u64_arg(kSig, a, kMaxInputTokens);
    if (!v) return nullptr;
    policy.max_input_tokens = *v;
  }
  if (given(a, kMaxOutputTokens)) {
    auto v = u64_arg(kSig, a, kMaxOutputTokens);
    if (!v) return nullptr;
    policy.max_output_tokens = *v;
  }
  if (given(a, kMaxRequestTokens)) {
    auto v = u32_arg(kSig, a, kMaxRequestTokens);
    if (!v) return nullptr;
    policy.max_request_tokens = *v;
  }
  policy.max_schema_retries = 10;
  if (given(a, kMaxSchemaRetries)) {
    auto v = u32_arg(kSig, a, kMaxSchemaRetries);
    if (!v) return nullptr;
    policy.max_schema_retries = *v;
  }
  policy.max_request_retries = 10;
  if (given(a, kMaxRequestRetries)) {
    auto v = u32_arg(kSig, a, kMaxRequestRetries);
    if (!v) return nullptr;
    policy.max_request_retries = *v;
  }
  policy.request_retry_delay = std::chrono::milliseconds(500);
  if (given(a, kRequestRetryDelay)) {
    auto v = duration_keyword(a, kRequestRetryDelay);
    if (!v) return nullptr;
    policy.request_retry_delay = *v;
  }
  if (given(a, kMaxTime)) {
    auto v = duration_keyword(a, kMaxTime);
    if (!v) return nullptr;
    policy.max_time = *v;
  }
  if (given(a, kCompactionThreshold)) {
    auto v = real_arg(kSig, a, kCompactionThreshold);
    if (!v) return nullptr;
    policy.compaction_threshold = *v;
  }
  return wrap(type, std::move(policy));
}

const Policy& policy_of(PyObject* self) {
  return value_of<Policy>(self);
}

PyObject* seconds(std::chrono::nanoseconds d) {
  const auto count = d.count();
  return PyFloat_FromDouble(static_cast<double>(count / 1'000'000'000) +
                            static_cast<double>(count % 1'000'000'000) / 1e9);
}

template <class T>
PyObject* optional_int(const std::optional<T>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*v);
}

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
PyObject* get_max_schema_retries(PyObject* self, void*) {
  return optional_int(policy_of(self).max_schema_retries);
}
PyObject* get_max_request_retries(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(policy_of(self).max_request_retries);
}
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

std::string shown(PyObject* value) {
  Ref r = Ref::steal(value ? PyObject_Repr(value) : nullptr);
  Py_XDECREF(value);
  auto text = r ? utf8(r.get()) : std::nullopt;
  if (!text) {
    PyErr_Clear();
    return "?";
  }
  return *text;
}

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

}  // namespace

PyTypeObject* policy_type() {
  static const ClassSpec spec{
      "Policy",
      "Policy(*, max_turns=None, max_input_tokens=None, max_output_tokens=None, "
      "max_request_tokens=None, max_schema_retries=None, max_request_retries=None, "
      "request_retry_delay=None, max_time=None, compaction_threshold=None)\n--\n\nSet execution "
      "limits, request retries, and compaction behavior.",
      nullptr,
      repr,
      construct,
      kProperties};
  return class_type<Policy>(spec);
}

PyObject* wrap_policy(Policy policy) {
  return wrap(policy_type(), std::move(policy));
}

std::optional<Policy> policy_arg(const Signature& sig, const Args& a, std::size_t i) {
  PyTypeObject* type = policy_type();
  if (!type) return std::nullopt;
  if (!is_a(a[i], type)) {
    raise_argument_type(sig, i, "Policy", a[i] ? a[i] : Py_None);
    return std::nullopt;
  }
  return value_of<Policy>(a[i]);
}

}  // namespace tarnwick::py
