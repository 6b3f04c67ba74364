// The tests' precompiled header for what builds on JSON but not on the runtime.
#pragma once

#include "base.hpp"

#include <gtest/gtest.h>
