// The tests' precompiled header for what builds on neither JSON nor the runtime.
#pragma once

#include "std.hpp"

#include <gtest/gtest.h>
