// Declarative getters for members of a boxed C++ value, so a ClassDef lists
// its properties without hand-written getter functions:
//
//   {
//       member<&StepCheckpoint::name>("name"),
//       bytes_member<&StepCheckpoint::result>("result"),
//       member<&ChatMessage::author, user_of>("author"),
//   }
//
// get_value<&T::m> converts the member with to_python() (binding/convert.h),
// so every getter hands out a copy; get_bytes<&T::m> returns a std::string
// member as bytes; get_with<&T::m, F> hands the member to F (a function
// taking the member's value, returning a new reference or nullptr with an
// exception set), for members whose Python form is a bound class;
// get_computed<F> hands F the whole value, for a property derived from
// several members:
//
//   PyObject* event_channel_id(const ChatEvent& e);
//   computed<event_channel_id>("channel_id", "Channel ID (if applicable).")
//
// All run inside guard(): a C++ exception becomes a Python exception.
#pragma once

#include <type_traits>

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

template <auto M, auto F>
PyObject* get_with(PyObject* self, void*) {
  using C = typename MemberOf<decltype(M)>::Class;
  return guard([&] { return F(unbox<C>(self).*M); });
}

// The boxed type a property function F reads: its one parameter, without
// const and reference.
template <class F>
struct ReaderOf;
template <class A>
struct ReaderOf<PyObject* (*)(A)> {
  using Class = std::remove_cvref_t<A>;
};

template <auto F>
PyObject* get_computed(PyObject* self, void*) {
  using C = typename ReaderOf<decltype(F)>::Class;
  return guard([&] { return F(unbox<C>(self)); });
}

// A read-only property backed by get_value<M>, or by get_with<M, F>.
template <auto M>
PropertyDef member(const char* name, const char* doc = nullptr) {
  return {name, get_value<M>, nullptr, doc};
}
template <auto M, auto F>
PropertyDef member(const char* name, const char* doc = nullptr) {
  return {name, get_with<M, F>, nullptr, doc};
}
// A read-only property computed from the whole value by F.
template <auto F>
PropertyDef computed(const char* name, const char* doc = nullptr) {
  return {name, get_computed<F>, nullptr, doc};
}
// A read-only bytes property backed by get_bytes<M>.
template <auto M>
PropertyDef bytes_member(const char* name, const char* doc = nullptr) {
  return {name, get_bytes<M>, nullptr, doc};
}

}  // namespace kavro::binding
