// JSON toolkit entry points for the test-only extension module. The module's
// init adds these functions to its method table:
//   json_write_sorted(text: str) -> str   read strictly, write compact (sorted keys)
//   f32_shortest(x: float) -> str         the writer's text for x narrowed to f32
//   json_loads_exact(text: str) -> object read strictly, converted with exact u64 ints
// A reader error raises ValueError with the reader's message.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

// NULL-terminated; lives for the whole process.
PyMethodDef* kavro_testing_json_functions();

// json_schema_floor(schema, schema_text, output, n, repeat) -> dict: the
// parts of a json_schema call on a Python object timed in C++ loops, in
// nanoseconds per call (see json_schema_floor.cc).
PyObject* kavro_testing_json_schema_floor(PyObject*, PyObject* args);
