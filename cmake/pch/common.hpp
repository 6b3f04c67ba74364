// The headers nearly every unit that runs on the runtime parses: the standard library's common parts, fmt, Asio
// and the runtime. Precompiled once for the libraries and once for the tests.
//
// nlohmann/json stays out: its header's string literal operators instantiate the whole parser for `const char*`
// at the end of every unit that includes it, about a second of g++'s time a unit whether the unit parses JSON or
// not, and a precompiled header cannot carry those instantiations. About one unit in four includes it itself.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "zarn/runtime/asio.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/time.hpp"
