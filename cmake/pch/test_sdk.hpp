// The tests' precompiled header for what builds on the SDK.
#pragma once

#include "sdk.hpp"
#include "test.hpp"
