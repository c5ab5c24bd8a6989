// The `_tarnwick` extension module: limited API (abi3, CPython 3.11 and later) with
// multi-phase initialisation. The one exec slot registers the classes and functions in their
// fixed order, stopping at the first failure; the entries left empty are the classes and
// functions still to come, kept in place so the order stays as it must be.
#include "classes.hpp"
#include "py/gil.hpp"
#include "py/python.hpp"
#include "py/ref.hpp"

namespace tarnwick::py {
namespace {

struct Entry {
  const char* name;
  PyTypeObject* (*type)();  // nullptr: not built yet
};

// The registration order: the classes, then the provider classes and functions, then the
// tool classes and functions.
const Entry kEntries[] = {
    {"Agent", nullptr},
    {"Tessary", nullptr},
    {"Policy", nullptr},
    {"Task", task_type},
    {"Query", query_type},
    {"Reply", reply_type},
    {"ReplyContent", reply_content_type},
    {"Trajectory", trajectory_type},
    {"Schema", schema_type},
    {"Event", event_type},
    {"Knowledge", nullptr},
    {"Pages", nullptr},
    {"Page", nullptr},
    // providers: Provider, Model, then the functions Anthropic, OpenAi, Mistral, LiteLlm
    // tools: Tool, CommandTool, FetchTool, then ReadFileTool, WriteFileTool, EditFileTool,
    // GrepTool, GlobTool, ListDirectoryTool, KnowledgeTool, EventTool, FinishTool, TaskTool
};

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "'object' object cannot be converted to 'PyModule'");
    return -1;
  }
  if (!install_shutdown_hook()) return -1;
  for (const Entry& e : kEntries) {
    if (!e.type) continue;
    PyTypeObject* type = e.type();
    if (!type) return -1;
    if (PyModule_AddObjectRef(module, e.name, reinterpret_cast<PyObject*>(type)) < 0) return -1;
  }
  if (PyModule_AddStringConstant(module, "__version__", "0.1.30") < 0) return -1;
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_tarnwick", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace tarnwick::py

extern "C" PyMODINIT_FUNC PyInit__tarnwick(void) {
  return PyModuleDef_Init(&tarnwick::py::module_def);
}
