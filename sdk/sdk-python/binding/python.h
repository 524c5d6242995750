// The one way the binding layer and the extension sources include CPython:
// the stable ABI of 3.11 only, with Py_ssize_t lengths.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>
