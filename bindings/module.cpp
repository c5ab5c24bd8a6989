// The `_tarnwick` extension module: limited API (abi3, CPython 3.11 and later) with
// multi-phase initialisation. Each class group registers itself from its own file through
// the exec slot; for now the module carries only its version.
#include "py/python.hpp"

namespace {

int exec_module(PyObject* module) {
  if (PyModule_AddStringConstant(module, "__version__", "0.1.30") < 0) return -1;
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tarnwick",
    "Language-model agents working a shared pool of tasks.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" PyMODINIT_FUNC PyInit__tarnwick(void) { return PyModuleDef_Init(&module_def); }
