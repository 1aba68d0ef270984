// Boost.Asio's TLS streams, compiled once for the test servers that speak HTTPS: like the rest of
// Asio (platform/linux/asio.cpp), every other file sees them as declarations.
#include <boost/asio/ssl/impl/src.hpp>
