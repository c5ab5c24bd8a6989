// The `_tarnwick` extension module: limited API (abi3, CPython 3.11 and later) with
// multi-phase initialisation. The one exec slot registers the classes and functions in their
// fixed order, stopping at the first failure.
#include <string_view>

#include "classes.hpp"
#include "py/gil.hpp"
#include "py/python.hpp"
#include "py/ref.hpp"

namespace tarnwick::py {
namespace {

// One name of the module: a class (its type function) or a function (found by its name in
// a table of the binding files).
struct Entry {
  const char* name;
  PyTypeObject* (*type)() = nullptr;
  PyMethodDef* functions = nullptr;
};

// The definition of the function `name` in a null-terminated table.
PyMethodDef* function_in(PyMethodDef* table, const char* name) {
  for (PyMethodDef* d = table; d->ml_name; ++d)
    if (std::string_view(d->ml_name) == name) return d;
  return nullptr;
}

// The registration order: the classes, then the provider classes and functions, then the
// tool classes and functions.
const Entry kEntries[] = {
    {"Agent", agent_type},
    {"Tessary", tessary_type},
    {"Policy", policy_type},
    {"Task", task_type},
    {"Query", query_type},
    {"Reply", reply_type},
    {"ReplyContent", reply_content_type},
    {"Trajectory", trajectory_type},
    {"Schema", schema_type},
    {"Event", event_type},
    {"Knowledge", knowledge_type},
    {"Pages", pages_type},
    {"Page", page_type},
    {"Provider", provider_type},
    {"Model", model_type},
    {"Anthropic", nullptr, kProviderFunctions},
    {"OpenAi", nullptr, kProviderFunctions},
    {"Mistral", nullptr, kProviderFunctions},
    {"LiteLlm", nullptr, kProviderFunctions},
    {"Tool", tool_type},
    {"CommandTool", command_tool_type},
    {"FetchTool", fetch_tool_type},
    {"ReadFileTool", nullptr, kToolFunctions},
    {"WriteFileTool", nullptr, kToolFunctions},
    {"EditFileTool", nullptr, kToolFunctions},
    {"GrepTool", nullptr, kToolFunctions},
    {"GlobTool", nullptr, kToolFunctions},
    {"ListDirectoryTool", nullptr, kToolFunctions},
    {"KnowledgeTool", nullptr, kToolFunctions},
    {"EventTool", nullptr, kToolFunctions},
    {"FinishTool", nullptr, kToolFunctions},
    {"TaskTool", nullptr, kToolFunctions},
};

bool add_entry(PyObject* module, PyObject* name_text, const Entry& e) {
  if (e.type) {
    PyTypeObject* type = e.type();
    if (!type) return false;
    return PyModule_AddObjectRef(module, e.name, reinterpret_cast<PyObject*>(type)) == 0;
  }
  PyMethodDef* def = e.functions ? function_in(e.functions, e.name) : nullptr;
  if (!def) {
    PyErr_Format(PyExc_SystemError, "no definition of %s", e.name);
    return false;
  }
  Ref function = Ref::steal(PyCFunction_NewEx(def, nullptr, name_text));
  return function && PyModule_AddObjectRef(module, e.name, function.get()) == 0;
}

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "'object' object cannot be converted to 'PyModule'");
    return -1;
  }
  if (!install_shutdown_hook()) return -1;
  Ref module_name = Ref::steal(PyUnicode_FromString("_tarnwick"));
  if (!module_name) return -1;
  for (const Entry& e : kEntries)
    if (!add_entry(module, module_name.get(), e)) return -1;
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
