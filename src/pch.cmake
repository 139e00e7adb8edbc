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
# The targets of one group compile with the same options (static libraries, the shared
# library, the program, the test programs; GStreamer's users add -pthread), so the first of
# a group that exists builds the precompiled header and the others reuse it: one parse, and
# one file of 130-190 MB on disk, instead of one a target. GCC checks that a reused header
# fits (-Winvalid-pch, an error under -Werror), so a group that drifts apart fails to build
# rather than slowing down.
set(_teleop_pch_groups
    "libs:base" teleop_core teleop_media teleop_rest teleop_runtime teleop_handles
    "libs_asio:asio" teleop_room
    "libs_gst:asio" teleop_engine teleop_room_transport
    "shared:base" teleop
    "program:base" teleop-session
    "tests:base+test" core_tests media_tests teleop_tests ffi_tests rest_tests tools_tests
    "tests_asio:asio+test" room_tests
    "tests_gst:asio+test" engine_tests teleop_room_tests room_engine_tests)

function(_teleop_pch_headers set out)
  if(set MATCHES "^asio")
    set(_headers ${_teleop_pch_asio})
  else()
    set(_headers ${_teleop_pch_base})
  endif()
  if(set MATCHES "\\+test$")
    list(APPEND _headers <gtest/gtest.h>)
  endif()
  # For the C++ sources only (a target's C sources, the C interface checks, get none).
  set(_cxx "")
  foreach(_h IN LISTS _headers)
    string(REPLACE ">" "$<ANGLE-R>" _h "${_h}")
    list(APPEND _cxx "$<$<COMPILE_LANGUAGE:CXX>:${_h}>")
  endforeach()
  set(${out} ${_cxx} PARENT_SCOPE)
endfunction()

# Whether a target compiles C sources: those find no C precompiled header in a target they
# would reuse one from, so such a target owns its group's header or builds its own.
function(_teleop_has_c_sources target out)
  get_target_property(_sources ${target} SOURCES)
  set(_has FALSE)
  foreach(_s IN LISTS _sources)
    if(_s MATCHES "\\.c$")
      set(_has TRUE)
    endif()
  endforeach()
  set(${out} ${_has} PARENT_SCOPE)
endfunction()

function(_teleop_apply_group set targets)
  set(_present "")
  set(_owner "")
  foreach(_t IN LISTS targets)
    if(NOT TARGET ${_t})
      continue()
    endif()
    list(APPEND _present ${_t})
    _teleop_has_c_sources(${_t} _c)
    if(_c AND _owner STREQUAL "")
      set(_owner ${_t})
    endif()
  endforeach()
  if(NOT _present)
    return()
  endif()
  if(_owner STREQUAL "")
    list(GET _present 0 _owner)
  endif()
  _teleop_pch_headers("${set}" _cxx)
  foreach(_t IN LISTS _present)
    _teleop_has_c_sources(${_t} _c)
    if(_t STREQUAL _owner OR _c)
      target_precompile_headers(${_t} PRIVATE ${_cxx})
    else()
      target_precompile_headers(${_t} REUSE_FROM ${_owner})
    endif()
  endforeach()
endfunction()

function(teleop_apply_precompiled_headers)
  if(NOT TELEOP_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  set(_set "")
  set(_members "")
  foreach(_item IN LISTS _teleop_pch_groups ITEMS "end:")
    if(_item MATCHES "^[a-z_]+:(.*)$")
      if(NOT _set STREQUAL "")
        _teleop_apply_group("${_set}" "${_members}")
      endif()
      set(_set "${CMAKE_MATCH_1}")
      set(_members "")
    else()
      list(APPEND _members ${_item})
    endif()
  endforeach()
endfunction()
