// What instantiating a module does, read from its binary: the embedded
// sandbox lets the engine write a module's data outside the run's fuel only
// when instantiation runs none of the guest's code.
#pragma once

#include <string_view>

namespace kavro::sandbox::providers::wasm {

// False when instantiating `module` (a WebAssembly binary) runs none of its
// code: it has no start function. True for a start function, and for bytes
// that are no module this reader can frame.
bool runs_code_when_instantiated(std::string_view module);

}  // namespace kavro::sandbox::providers::wasm
