// The Trajectory class: one task's conversation kept for people to read.
#include <filesystem>

#include <fmt/format.h>

#include "agents/tasks/trajectory.hpp"
#include "classes.hpp"
#include "py/args.hpp"
#include "py/class.hpp"
#include "py/gil.hpp"
#include "text/text.hpp"

namespace tarnwick::py {

namespace {

PyObject* from_task(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"from_task", {"agent_id", "model", "task"}};
  Args a;
  if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
  auto agent = str_arg(sig, a, 0);
  if (!agent) return nullptr;
  auto model = optional_str_arg(sig, a, 1);
  if (!model) return nullptr;
  PyTypeObject* type = task_type();
  if (!type) return nullptr;
  if (!is_a(a[2], type)) return raise_argument_type(sig, 2, "Task", a[2]);
  return wrap(trajectory_type(), Trajectory::from_task(*agent, std::move(*model), task_of(a[2])));
}

PyObject* save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"save", {"dir"}};
  Args a;
  if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
  auto dir = path_arg(sig, a, 0);
  if (!dir) return nullptr;
  const Trajectory trajectory = value_of<Trajectory>(self);
  std::expected<void, IoError> saved;
  {
    NoGil unlocked;
    saved = trajectory.save(std::filesystem::path(*dir));
  }
  if (!saved) return raise_error(saved.error());
  Py_RETURN_NONE;
}

PyObject* get_id(PyObject* self, PyObject*) {
  return new_str(value_of<Trajectory>(self).id);
}

PyObject* get_model(PyObject* self, PyObject*) {
  const auto& model = value_of<Trajectory>(self).model;
  if (!model) Py_RETURN_NONE;
  return new_str(*model);
}

PyObject* get_replies(PyObject* self, PyObject*) {
  return replies_to_py(value_of<Trajectory>(self).replies);
}

PyObject* repr(PyObject* self) {
  const Trajectory& t = value_of<Trajectory>(self);
  return new_str(
      fmt::format("Trajectory(id={}, replies={})", text::debug_quote(t.id), t.replies.size()));
}

PyMethodDef kMethods[] = {
    static_method("from_task", from_task,
                  "from_task(agent_id, model, task)\n--\n\nCapture `task`'s messages as an "
                  "example produced by `agent` using\n`model`, whose name "
                  "`Tessary.get_model_for_agent` gives you."),
    fast_method("save", save,
                "save($self, dir)\n--\n\nSave the example under `dir` as "
                "`trajectories/<id>.json`, with an\n`.html` beside it for reading."),
    noargs_method("get_id", get_id,
                  "get_id($self)\n--\n\nThe example's identifier, `<agent>-<task>`, which is "
                  "also its file\nname."),
    noargs_method("get_model", get_model,
                  "get_model($self)\n--\n\nName of the model that produced the replies, when it "
                  "was known."),
    noargs_method("get_replies", get_replies, "get_replies($self)\n--\n\n"),
    kMethodsEnd,
};

}  // namespace

PyTypeObject* trajectory_type() {
  static const ClassSpec spec{"Trajectory",
                              "A `Trajectory` is one finished task kept as a training example.",
                              kMethods, repr, nullptr};
  return class_type<Trajectory>(spec);
}

}  // namespace tarnwick::py
