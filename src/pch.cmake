# Precompiled headers: the external headers the sources of a target share (the standard
# library, fmt, nlohmann/json, Boost.Asio's coroutine pieces, GoogleTest) are parsed once
# per target instead of once per source file or batch; parsing them was most of the
# front end's time of a typical source.
#
# Only external headers go in: the include root of each source file (its layer,
# layers.cmake) decides which of the project's headers it may see, and a header precompiled
# for a whole target would see past it. Headers that need a macro defined before them (the
# GStreamer headers' GST_USE_UNSTABLE_API) stay out. GCC only: clang refuses a precompiled
# header whose options differ from a source's, and the clang builds give the coroutine
# sources an option of their own (src/CMakeLists.txt).
#
# teleop_apply_precompiled_headers() runs once every target exists (CMakeLists.txt).

option(TELEOP_PCH "Precompile the external headers the sources of each target share (GCC)" ON)

set(_teleop_pch_std
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio>
    <cstdlib> <cstring> <deque> <functional> <map> <memory> <mutex> <optional> <set> <string>
    <string_view> <thread> <unordered_map> <utility> <variant> <vector>)
set(_teleop_pch_base ${_teleop_pch_std} <fmt/format.h> <nlohmann/json.hpp>)
set(_teleop_pch_asio
    ${_teleop_pch_base}
    <boost/asio/any_io_executor.hpp>
    <boost/asio/as_tuple.hpp>
    <boost/asio/awaitable.hpp>
    <boost/asio/co_spawn.hpp>
    <boost/asio/detached.hpp>
    <boost/asio/experimental/awaitable_operators.hpp>
    <boost/asio/experimental/concurrent_channel.hpp>
    <boost/asio/io_context.hpp>
    <boost/asio/post.hpp>
    <boost/asio/steady_timer.hpp>
    <boost/asio/strand.hpp>
    <boost/asio/this_coro.hpp>
    <boost/asio/use_awaitable.hpp>
    <boost/system/system_error.hpp>)

# Target: the header set it gets. Targets that do not exist in this build are passed over.
set(_teleop_pch_targets
    teleop_core base
    teleop_media base
    teleop_rest base
    teleop_runtime base
    teleop_handles base
    teleop base
    teleop_room asio
    teleop_room_transport asio
    teleop_engine asio
    teleop-session base
    core_tests base+test
    media_tests base+test
    teleop_tests base+test
    ffi_tests base+test
    rest_tests base+test
    room_tests asio+test
    engine_tests asio+test
    teleop_room_tests asio+test
    room_engine_tests asio+test
    tools_tests base+test)

function(teleop_apply_precompiled_headers)
  if(NOT TELEOP_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  set(_pairs ${_teleop_pch_targets})
  list(LENGTH _pairs _n)
  math(EXPR _last "${_n} - 1")
  foreach(_i RANGE 0 ${_last} 2)
    list(GET _pairs ${_i} _target)
    math(EXPR _j "${_i} + 1")
    list(GET _pairs ${_j} _set)
    if(NOT TARGET ${_target})
      continue()
    endif()
    if(_set MATCHES "^asio")
      set(_headers ${_teleop_pch_asio})
    else()
      set(_headers ${_teleop_pch_base})
    endif()
    if(_set MATCHES "\\+test$")
      list(APPEND _headers <gtest/gtest.h>)
    endif()
    # For the C++ sources only (a target's C sources, the C interface checks, get none).
    set(_cxx "")
    foreach(_h IN LISTS _headers)
      string(REPLACE ">" "$<ANGLE-R>" _h "${_h}")
      list(APPEND _cxx "$<$<COMPILE_LANGUAGE:CXX>:${_h}>")
    endforeach()
    target_precompile_headers(${_target} PRIVATE ${_cxx})
  endforeach()
endfunction()
