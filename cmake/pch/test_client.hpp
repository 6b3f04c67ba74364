// The tests' precompiled header for what builds on the client.
#pragma once

#include "client.hpp"
#include "test.hpp"
