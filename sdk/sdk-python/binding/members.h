// Declarative getters for members of a boxed C++ value, so a ClassDef lists
// its properties without hand-written getter functions:
//
//   {
//       member<&StepCheckpoint::name>("name"),
//       {"result", get_bytes<&StepCheckpoint::result>, nullptr, nullptr},
//   }
//
// get_value<&T::m> converts the member with to_python() (binding/convert.h),
// so every getter hands out a copy; get_bytes<&T::m> returns a std::string
// member as bytes. Both run inside guard(): a C++ exception becomes a Python
// exception.
#pragma once

#include "binding/class.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/python.h"

namespace kavro::binding {

// The class and value type of a pointer to data member.
template <class T>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using Class = C;
  using Value = V;
};

template <auto M>
PyObject* get_value(PyObject* self, void*) {
  using C = typename MemberOf<decltype(M)>::Class;
  return guard([&] { return to_python(unbox<C>(self).*M); });
}

template <auto M>
PyObject* get_bytes(PyObject* self, void*) {
  using C = typename MemberOf<decltype(M)>::Class;
  return guard([&] { return bytes_of(unbox<C>(self).*M); });
}

// A read-only property backed by get_value<M>.
template <auto M>
PropertyDef member(const char* name, const char* doc = nullptr) {
  return {name, get_value<M>, nullptr, doc};
}

}  // namespace kavro::binding
