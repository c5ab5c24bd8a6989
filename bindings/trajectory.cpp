// The Trajectory class: one task's conversation kept for people to read.
#include <filesystem>

#include <fmt/format.h>

#include "agents/tasks/trajectory.hpp"
#include "classes.hpp"
#include "py/args.hpp"
#include "py/class.hpp"
#include "py/gil.hpp"
#include "py/method.hpp"
#include "text/text.hpp"

namespace tarnwick::py {

namespace {

// Exposes the C++ Trajectory value to Python. from_task builds a value from an agent id, an
// optional model name and a task, and wraps it in a Python object; the other functions read that
// value back out of self with value_of and convert what they find. Python reaches them through the
// kMethods table, which trajectory_type passes on together with repr. Of these functions, only
// save gives up the GIL.
PyObject* from_task(PyObject*, std::string agent, std::optional<std::string> model,
                    PyObject* task) {
  return wrap(trajectory_type(), Trajectory::from_task(agent, std::move(model), task_of(task)));
}

PyObject* save(PyObject* self, std::string dir) {
  // A copy, not a reference: once the GIL is released other threads may run Python code, and the
  // write must not depend on memory owned by self.
  const Trajectory trajectory = value_of<Trajectory>(self);
  std::expected<void, IoError> saved;
  {
    // Lets other Python threads run during the file writes. The scope ends before the result is
    // examined, because raising the error or returning None needs the GIL back.
    NoGil unlocked;
    saved = trajectory.save(std::filesystem::path(dir));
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

// Converters follow the order of the function's parameters, one for each Python argument. CPython
// takes the part before "--" as the signature, so that layout has to stay.
PyMethodDef kMethods[] = {
    method<"from_task(agent_id, model, task)\n--\n\nCapture `task`'s messages as an "
           "example produced by `agent` using\n`model`, whose name "
           "`Tessary.get_model_for_agent` gives you."
           "\n\nNothing is written until `save`.\n"
           "\n"
           "Args:\n"
           "    agent_id: the id of the agent that worked the task (its assignee).\n"
           "    model: the model's name, or `None`.\n"
           "    task: the `Task`, as a handler or `get_task` gives it.",
           from_task, Str, OptStr, Instance<task_type>>(),
    method<"save($self, dir)\n--\n\nSave the example under `dir` as "
           "`trajectories/<id>.json`, with an\n`.html` beside it for reading."
           "\n\nSaving again overwrites both files.\n"
           "\n"
           "Args:\n"
           "    dir: the folder; `trajectories/` is created under it.\n"
           "\n"
           "Raises:\n"
           "    RuntimeError: a file cannot be written.",
           save, Path>(),
    method<"get_id($self)\n--\n\nThe example's identifier, `<agent>-<task>`, which is "
           "also its file\nname.",
           get_id>(),
    method<"get_model($self)\n--\n\nName of the model that produced the replies, when it "
           "was known.",
           get_model>(),
    method<"get_replies($self)\n--\n\n"
           "The replies, as new `Reply` objects.",
           get_replies>(),
    kMethodsEnd,
};

}  // namespace

PyTypeObject* trajectory_type() {
  // Built on the first call and kept, so later calls pass the same spec.
  static const ClassSpec spec{"Trajectory",
                              "A `Trajectory` is one finished task kept as a training example.",
                              kMethods, repr, nullptr};
  return class_type<Trajectory>(spec);
}

}  // namespace tarnwick::py
