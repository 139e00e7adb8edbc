// Boost.Asio's own functions (the I/O context, the reactor, strands, errors), compiled once
// here instead of inline in every source that uses Asio: the build defines
// BOOST_ASIO_SEPARATE_COMPILATION for every target (CMakeLists.txt). Everything that uses
// Asio links this library through the engine interfaces (the room SDK, the engine and the
// room transport).
#include <boost/asio/impl/src.hpp>
