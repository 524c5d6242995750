// A module rewritten so that its linear memory starts as a given image: the
// embedded sandbox runs the interpreter's start-up once and compiles the
// result as a module of its own, whose instances the engine creates as
// started interpreters (the memory at its full size, the image written as
// the module's data), instead of growing and patching each instance.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kavro::sandbox::providers::wasm {

// `module` (a WebAssembly binary) with its one memory's initial size set to
// memory.size() and its data replaced by segments that write exactly
// `memory` (every non-zero page; the rest of a fresh memory is zero anyway).
// Everything else is kept byte for byte.
//
// Only the plain shape a C program linked for WASI has is rewritten: one
// memory defined by the module (none imported) of 32-bit pages without a
// maximum below the image, active data segments only, and no start
// function (it would run again in every instance, over the started
// memory). Anything else, a malformed module included, gives nullopt, as
// does an image that is no whole number of 64 KiB pages.
std::optional<std::string> with_initial_memory(std::string_view module, std::span<const uint8_t> memory);

// False when instantiating `module` runs none of its code: it has no start
// function. True for a start function, and for bytes that are no module
// this reader can frame.
bool runs_code_when_instantiated(std::string_view module);

}  // namespace kavro::sandbox::providers::wasm
