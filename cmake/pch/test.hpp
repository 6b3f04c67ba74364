// The tests' precompiled header: the common one and the test framework. The mocking library stays out: a few
// test files use it, and its templates cost every other unit their instantiation at the unit's end.
#pragma once

#include "common.hpp"

#include <gtest/gtest.h>
