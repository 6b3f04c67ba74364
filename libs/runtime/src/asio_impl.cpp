// Asio's implementation, compiled once for the whole project (ASIO_SEPARATE_COMPILATION).
#include <asio/impl/src.hpp>
