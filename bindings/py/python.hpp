// The one include of the CPython headers: the limited API of 3.11, so the module is an
// abi3 extension that loads in every CPython from 3.11 on.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
