// The Reply and ReplyContent classes, and reply lists both ways.
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "classes.hpp"
#include "py/args.hpp"
#include "py/class.hpp"
#include "py/convert.hpp"
#include "py/method.hpp"
#include "py/ref.hpp"
#include "text/text.hpp"

namespace tarnwick::py {

namespace {

// ---- Reply ----

PyObject* user_text(PyObject*, std::string text) {
  return wrap_reply(Reply::user_text(std::move(text)));
}

PyObject* get_author(PyObject* self, PyObject*) {
  return new_str(to_string(value_of<Reply>(self).author));
}

// Takes the block by value: the factories below move a fresh one in, while `get_content` passes a
// const element, which is copied. The factories hand over a bare `Text` or `ToolUse`, which
// becomes a `ReplyContent` at the call.
PyObject* wrap_content(ReplyContent content) {
  return wrap(reply_content_type(), std::move(content));
}

// The wrappers hold copies of the blocks, so changing the returned list does not change the reply.
PyObject* get_content(PyObject* self, PyObject*) {
  return list_of(value_of<Reply>(self).content,
                 [](const ReplyContent& content) { return wrap_content(content); });
}

PyObject* get_reply_created_at(PyObject* self, PyObject*) {
  return PyLong_FromUnsignedLongLong(value_of<Reply>(self).created_at);
}

// Shows the number of blocks, not their contents: a reply of two blocks ends in `content=2`.
PyObject* reply_repr(PyObject* self) {
  const Reply& r = value_of<Reply>(self);
  return new_str(fmt::format("Reply(author={}, content={})", text::debug_quote(to_string(r.author)),
                             r.content.size()));
}

// CPython keeps pointers into a method table and walks it up to the end marker, so the table needs
// static storage and `kMethodsEnd` must stay last.
PyMethodDef kReplyMethods[] = {
    method<"user_text(text)\n--\n\nA reply carrying one block of text."
           "\n\nArgs:\n"
           "    text: the text of its one block.",
           user_text, Str>(),
    method<"get_author($self)\n--\n\n`\"system\"`, `\"user\"`, or `\"assistant\"`.", get_author>(),
    method<"get_content($self)\n--\n\n"
           "The reply's blocks, as new `ReplyContent` objects.",
           get_content>(),
    method<"get_created_at($self)\n--\n\nWhen the reply was made, in milliseconds since "
           "the Unix epoch.",
           get_reply_created_at>(),
    kMethodsEnd,
};

// ---- ReplyContent ----

PyObject* text_block(PyObject*, std::string text) {
  return wrap_content(ReplyContent::Text{std::move(text)});
}

PyObject* tool_use(PyObject*, std::string id, std::string name, Json input) {
  return wrap_content(ReplyContent::ToolUse{std::move(id), std::move(name), std::move(input)});
}

// Both trailing arguments may be absent: with only an id and a content, `succeeded` becomes true
// and `path` stays nullopt. An explicit False is kept, since `value_or` acts only on an absent
// value.
PyObject* tool_result(PyObject*, std::string tool_use_id, std::string content,
                      std::optional<bool> succeeded, std::optional<std::string> path) {
  ReplyContent::ToolResult r{std::move(tool_use_id), std::move(content), succeeded.value_or(true),
                             std::nullopt};
  // Assigned only when given, so that no path stays distinct from an empty path.
  if (path) r.path = std::filesystem::path(std::move(*path));
  return wrap_content(std::move(r));
}

PyObject* thinking(PyObject*, std::string thinking, std::string signature) {
  return wrap_content(ReplyContent::Thinking{std::move(thinking), std::move(signature)});
}

PyObject* redacted_thinking(PyObject*, std::string data) {
  return wrap_content(ReplyContent::RedactedThinking{std::move(data)});
}

PyObject* get_kind(PyObject* self, PyObject*) {
  return new_str(value_of<ReplyContent>(self).type());
}

// Goes through the block's JSON form, so a block that cannot be serialised raises here. The tag is
// erased from that local document, not from the block; `get_kind` is where Python reads it.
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

// The converters of each entry stand in the order of the function's C++ parameters: for
// `tool_result`, `Str, Str, Maybe<Bool>, OptStr` feed `tool_use_id`, `content`, `succeeded` and
// `path`. Change a parameter, its converter and the signature text together.
PyMethodDef kContentMethods[] = {
    method<"text(text)\n--\n\n"
           "A text block.\n"
           "\n"
           "Args:\n"
           "    text: the text.",
           text_block, Str>(),
    method<"tool_use(id, name, input)\n--\n\n"
           "A tool call, as a model makes it.\n"
           "\n"
           "Args:\n"
           "    id: the call's id, which its result names.\n"
           "    name: the tool's name.\n"
           "    input: the arguments, any JSON-compatible value.\n"
           "\n"
           "Raises:\n"
           "    ValueError: `input` is not JSON-compatible.",
           tool_use, Str, Str, JsonValue>(),
    method<"tool_result(tool_use_id, content, succeeded=True, path=None)\n--\n\n"
           "A tool's result, as the model reads it.\n"
           "\n"
           "Args:\n"
           "    tool_use_id: the id of the call it answers.\n"
           "    content: the output the model reads.\n"
           "    succeeded: whether the call succeeded. Default: True.\n"
           "    path: the file that holds the full output. Default: none.",
           tool_result, Str, Str, Maybe<Bool>, OptStr>(),
    method<"thinking(thinking, signature)\n--\n\n"
           "A model's reasoning, as the service returned it.\n"
           "\n"
           "Args:\n"
           "    thinking: the reasoning text.\n"
           "    signature: the service's signature of it.",
           thinking, Str, Str>(),
    method<"redacted_thinking(data)\n--\n\n"
           "Reasoning the service returned encrypted.\n"
           "\n"
           "Args:\n"
           "    data: the opaque data.",
           redacted_thinking, Str>(),
    method<"get_kind($self)\n--\n\nThe block's tag: `\"text\"`, `\"tool_use\"`, "
           "`\"tool_result\"`,\n`\"thinking\"`, or `\"redacted_thinking\"`.",
           get_kind>(),
    method<"get_data($self)\n--\n\nThe block's fields as a dict, without `kind`.", get_data>(),
    kMethodsEnd,
};

}  // namespace

// Can return nullptr, which `py_to_replies` checks before it compares any item with the type.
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

// Copies each reply into its wrapper, so the list does not depend on `replies` afterwards.
PyObject* replies_to_py(const std::vector<Reply>& replies) {
  return list_of(replies, [](const Reply& r) { return wrap_reply(r); });
}

// All or nothing: a list of one reply and one str gives nullopt, not a vector of one. An empty
// list gives an empty vector, which is not a refusal. Refusals clear the Python error, so a caller
// must test the optional rather than look for an exception.
std::optional<std::vector<Reply>> py_to_replies(PyObject* o) {
  PyTypeObject* type = reply_type();
  // A str is itself a sequence. Without this test an empty one would yield no items and pass as an
  // empty reply list.
  if (!type || PyUnicode_Check(o)) {
    PyErr_Clear();
    return std::nullopt;
  }
  // Cheap check first; the abstract class is asked only about objects that do not offer the
  // sequence protocol, such as a class merely registered as a `Sequence`.
  int is_sequence = PySequence_Check(o);
  if (!is_sequence) {
    // Holds a strong reference for the life of the process, so the import is done once. After a
    // failed import it stays null and the next call tries again.
    static PyObject* abc_sequence = nullptr;
    if (!abc_sequence) {
      Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
      abc_sequence = abc ? PyObject_GetAttrString(abc.get(), "Sequence") : nullptr;
    }
    // -1 stands for a failed import or a failed instance check; the `!= 1` test below refuses it
    // just like a plain no.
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
  // `PyIter_Next` returns null both at the end and on an exception, which is why the error
  // indicator is read after the loop. Each item's reference is dropped at the end of its turn.
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    if (!is_a(item.get(), type)) return std::nullopt;
    // Copied out, so the vector stays valid once the Python objects are gone.
    out.push_back(value_of<Reply>(item.get()));
  }
  // An iterator that raised midway: the replies gathered so far are discarded.
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return out;
}

}  // namespace tarnwick::py
