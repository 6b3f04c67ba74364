// The headers nearly every unit that runs on the runtime parses: the standard library's common parts, fmt, Asio
// and the runtime. Precompiled once for the libraries and once for the tests.
//
// nlohmann/json stays out: its header's string literal operators instantiate the whole parser for `const char*`
// at the end of every unit that includes it, about a second of g++'s time a unit whether the unit parses JSON or
// not, and g++'s precompiled header cannot carry those instantiations. clang's can: its layers above this one
// (client.hpp) hold JSON.
#pragma once

#include "std.hpp"

#include <fmt/format.h>

#include "zarn/runtime/asio.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/time.hpp"
