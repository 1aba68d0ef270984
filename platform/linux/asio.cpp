// Boost.Asio's compiled part: its scheduler, reactor, sockets, timers and error categories.
//
// Every program of the build includes Asio as declarations only (BOOST_ASIO_SEPARATE_COMPILATION,
// set for everything that links this library), so that each of the hundred-odd files that use it
// no longer parses and compiles these functions again: up to a quarter of such a file's compile
// time (core/ftp/source.cpp), a ninth of the core library's.
// The templates (awaitables, operations, handlers) are still made where they are used.
#include <boost/asio/impl/src.hpp>
