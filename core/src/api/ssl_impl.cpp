// asio's TLS layer, compiled once like the rest of asio (see asio_impl.cpp);
// only the DNS-over-TLS transport uses it.
#include <asio/ssl/impl/src.hpp>
