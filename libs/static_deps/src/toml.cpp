// toml++'s compiled part, built from the package's own header into this program instead of loaded from its
// shared library: see CMakeLists.txt.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
