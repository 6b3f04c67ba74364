// Asio's implementation, compiled once for the whole project (ASIO_SEPARATE_COMPILATION).
// A standard header first: Asio decides whether to allocate with aligned_alloc from the C++ library's
// configuration macros, and every other unit (through the precompiled header) has seen them. Without it this
// unit freed memory the others took from aligned_alloc through operator delete.
#include <cstdlib>

#include <asio/impl/src.hpp>

#if defined(__SANITIZE_ADDRESS__)
// Asio 1.22 releases some memory from aligned_alloc through operator delete (harmless with glibc);
// AddressSanitizer would stop every program that uses it on that.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }
#endif
