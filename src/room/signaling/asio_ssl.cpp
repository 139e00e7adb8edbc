// Boost.Asio's TLS functions, compiled once here (BOOST_ASIO_SEPARATE_COMPILATION, see
// engine/api/asio.cpp); the websocket link (ws_link.cpp) is their one user.
#include <boost/asio/ssl/impl/src.hpp>
