// The built-in module `_vellorand_native`: the few things the harness wants
// done without letting go of the interpreter lock, and the directory watch
// that tells it when what it derived from the tree's layout may be stale.
#pragma once

namespace vellorand::py {

// Creates the module and enters it in sys.modules. Needs the interpreter
// lock; errors are cleared (the harness then falls back to the os module).
void install_native_module();

}  // namespace vellorand::py
