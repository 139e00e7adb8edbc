// Asynchronous operations of the engine interfaces: C++20 coroutines on Boost.Asio. The
// caller co_awaits them on its own executor (the room runtime); an operation that waits
// for the WebRTC stack resumes its caller on that executor, never on a stack thread.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace teleop::engine {

template <class T = void>
using Async = boost::asio::awaitable<T>;

}  // namespace teleop::engine
