// The Reply and ReplyContent classes, and reply lists both ways.
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "classes.hpp"
#include "py/args.hpp"
#include "py/class.hpp"
#include "py/convert.hpp"
#include "py/ref.hpp"
#include "text/text.hpp"

namespace tarnwick::py {

namespace {

// ---- Reply ----

PyObject* user_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"user_text", {"text"}};
  Args a;
  if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
  auto text = str_arg(sig, a, 0);
  if (!text) return nullptr;
  return wrap_reply(Reply::user_text(std::move(*text)));
}

PyObject* get_author(PyObject* self, PyObject*) {
  return new_str(to_string(value_of<Reply>(self).author));
}

PyObject* wrap_content(ReplyContent content) {
  return wrap(reply_content_type(), std::move(content));
}

PyObject* get_content(PyObject* self, PyObject*) {
  const auto& content = value_of<Reply>(self).content;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(content.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < content.size(); ++i) {
    PyObject* item = wrap_content(content[i]);
    if (!item) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* get_reply_created_at(PyObject* self, PyObject*) {
  return PyLong_FromUnsignedLongLong(value_of<Reply>(self).created_at);
}

PyObject* reply_repr(PyObject* self) {
  const Reply& r = value_of<Reply>(self);
  return new_str(fmt::format("Reply(author={}, content={})", text::debug_quote(to_string(r.author)),
                             r.content.size()));
}

PyMethodDef kReplyMethods[] = {
    static_method("user_text", user_text,
                  "user_text(text)\n--\n\nA reply carrying one block of text."),
    noargs_method("get_author", get_author,
                  "get_author($self)\n--\n\n`\"system\"`, `\"user\"`, or `\"assistant\"`."),
    noargs_method("get_content", get_content, "get_content($self)\n--\n\n"),
    noargs_method("get_created_at", get_reply_created_at,
                  "get_created_at($self)\n--\n\nWhen the reply was made, in milliseconds since "
                  "the Unix epoch."),
    kMethodsEnd,
};

// ---- ReplyContent ----

template <std::size_t N>
bool read_texts(const Signature& sig, const Args& a, std::array<std::string, N>& out) {
  for (std::size_t i = 0; i < N; ++i) {
    auto s = str_arg(sig, a, i);
    if (!s) return false;
    out[i] = std::move(*s);
  }
  return true;
}

PyObject* text_block(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"text", {"text"}};
  Args a;
  std::array<std::string, 1> t;
  if (!parse(sig, args, nargs, kwnames, a) || !read_texts(sig, a, t)) return nullptr;
  return wrap_content(ReplyContent::Text{std::move(t[0])});
}

PyObject* tool_use(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"tool_use", {"id", "name", "input"}};
  Args a;
  std::array<std::string, 2> t;
  if (!parse(sig, args, nargs, kwnames, a) || !read_texts(sig, a, t)) return nullptr;
  auto input = to_value(a[2]);
  if (!input) return nullptr;
  return wrap_content(ReplyContent::ToolUse{std::move(t[0]), std::move(t[1]), std::move(*input)});
}

PyObject* tool_result(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"tool_result", {"tool_use_id", "content", "succeeded", "path"}, 2};
  Args a;
  std::array<std::string, 2> t;
  if (!parse(sig, args, nargs, kwnames, a) || !read_texts(sig, a, t)) return nullptr;
  auto succeeded = bool_arg(sig, a, 2, true);
  if (!succeeded) return nullptr;
  auto path = optional_str_arg(sig, a, 3);
  if (!path) return nullptr;
  ReplyContent::ToolResult r{std::move(t[0]), std::move(t[1]), *succeeded, std::nullopt};
  if (*path) r.path = std::filesystem::path(std::move(**path));
  return wrap_content(std::move(r));
}

PyObject* thinking(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"thinking", {"thinking", "signature"}};
  Args a;
  std::array<std::string, 2> t;
  if (!parse(sig, args, nargs, kwnames, a) || !read_texts(sig, a, t)) return nullptr;
  return wrap_content(ReplyContent::Thinking{std::move(t[0]), std::move(t[1])});
}

PyObject* redacted_thinking(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"redacted_thinking", {"data"}};
  Args a;
  std::array<std::string, 1> t;
  if (!parse(sig, args, nargs, kwnames, a) || !read_texts(sig, a, t)) return nullptr;
  return wrap_content(ReplyContent::RedactedThinking{std::move(t[0])});
}

PyObject* get_kind(PyObject* self, PyObject*) {
  return new_str(value_of<ReplyContent>(self).type());
}

PyObject* get_data(PyObject* self, PyObject*) {
  auto json = value_of<ReplyContent>(self).to_json();
  if (!json) return raise_error(json.error());
  json->erase("type");
  return to_py(*json);
}

PyObject* content_repr(PyObject* self) {
  return new_str("ReplyContent(kind=" + text::debug_quote(value_of<ReplyContent>(self).type()) +
                 ")");
}

PyMethodDef kContentMethods[] = {
    static_method("text", text_block, "text(text)\n--\n\n"),
    static_method("tool_use", tool_use, "tool_use(id, name, input)\n--\n\n"),
    static_method("tool_result", tool_result,
                  "tool_result(tool_use_id, content, succeeded=True, path=None)\n--\n\n"),
    static_method("thinking", thinking, "thinking(thinking, signature)\n--\n\n"),
    static_method("redacted_thinking", redacted_thinking, "redacted_thinking(data)\n--\n\n"),
    noargs_method("get_kind", get_kind,
                  "get_kind($self)\n--\n\nThe block's tag: `\"text\"`, `\"tool_use\"`, "
                  "`\"tool_result\"`,\n`\"thinking\"`, or `\"redacted_thinking\"`."),
    noargs_method("get_data", get_data,
                  "get_data($self)\n--\n\nThe block's fields as a dict, without `kind`."),
    kMethodsEnd,
};

}  // namespace

PyTypeObject* reply_type() {
  static const ClassSpec spec{"Reply", "One entry in a task's replies, which an editor hands back.",
                              kReplyMethods, reply_repr, nullptr};
  return class_type<Reply>(spec);
}

PyTypeObject* reply_content_type() {
  static const ClassSpec spec{
      "ReplyContent",
      "One block inside a reply: text, a tool call, a tool result, or the model's\nreasoning.",
      kContentMethods, content_repr, nullptr};
  return class_type<ReplyContent>(spec);
}

PyObject* wrap_reply(Reply reply) {
  return wrap(reply_type(), std::move(reply));
}

PyObject* replies_to_py(const std::vector<Reply>& replies) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(replies.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    PyObject* r = wrap_reply(replies[i]);
    if (!r) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), r);
  }
  return list.release();
}

std::optional<std::vector<Reply>> py_to_replies(PyObject* o) {
  PyTypeObject* type = reply_type();
  if (!type || PyUnicode_Check(o)) {
    PyErr_Clear();
    return std::nullopt;
  }
  int is_sequence = PySequence_Check(o);
  if (!is_sequence) {
    static PyObject* abc_sequence = nullptr;
    if (!abc_sequence) {
      Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
      abc_sequence = abc ? PyObject_GetAttrString(abc.get(), "Sequence") : nullptr;
    }
    is_sequence = abc_sequence ? PyObject_IsInstance(o, abc_sequence) : -1;
  }
  // Mappings answer the sequence protocol's check in some types; a dict is never one here.
  if (is_sequence != 1 || PyDict_Check(o)) {
    PyErr_Clear();
    return std::nullopt;
  }
  Ref it = Ref::steal(PyObject_GetIter(o));
  if (!it) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<Reply> out;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    if (!is_a(item.get(), type)) return std::nullopt;
    out.push_back(value_of<Reply>(item.get()));
  }
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return out;
}

}  // namespace tarnwick::py
