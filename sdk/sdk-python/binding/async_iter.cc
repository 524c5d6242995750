#include "binding/async_iter.h"

namespace kavro::binding {

PyObject* aiter_self(PyObject* self) { return Py_NewRef(self); }

}  // namespace kavro::binding
