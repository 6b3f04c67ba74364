// Asio's implementation, compiled once for the whole project (ASIO_SEPARATE_COMPILATION).
// A standard header first: Asio decides whether to allocate with aligned_alloc from the C++ library's
// configuration macros, and every other unit (through the precompiled header) has seen them. Without it this
// unit freed memory the others took from aligned_alloc through operator delete.
#include <cstdlib>

#include <asio/impl/src.hpp>

