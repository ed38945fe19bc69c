// asio is built once, here, instead of in every translation unit that
// includes it (ASIO_SEPARATE_COMPILATION is set for every user).
#include <asio/impl/src.hpp>
