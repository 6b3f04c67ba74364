// The tests' precompiled header: the common one and the test framework.
#pragma once

#include "common.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
