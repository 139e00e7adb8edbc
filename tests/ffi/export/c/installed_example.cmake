# Installs the built library into a fresh prefix under WORK_DIR, then builds the C example
# against that prefix twice (find_package(teleop), then pkg-config) and runs both builds as
# a user would, with no LD_LIBRARY_PATH: each finds the library through its run path.
# Nothing of the project is rebuilt. Run with cmake -P; see CMakeLists.txt for the inputs.
foreach(var BUILD_DIR WORK_DIR EXAMPLE_DIR C_COMPILER GENERATOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "installed_example.cmake needs -D${var}=...")
  endif()
endforeach()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  message(STATUS "${what}: ok")
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
unset(ENV{LD_LIBRARY_PATH})
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component teleop)
foreach(f include/teleop/teleop.h lib/cmake/teleop/teleop-config.cmake
          lib/pkgconfig/teleop.pc)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "the install lacks ${f}")
  endif()
endforeach()

# find_package(teleop)
run("configure the example" ${CMAKE_COMMAND} -S ${EXAMPLE_DIR} -B ${WORK_DIR}/cmake-build
    -G ${GENERATOR} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix})
run("build the example" ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run("run the example (CMake package)" ${WORK_DIR}/cmake-build/teleop_c_example)
message(STATUS "${run_output}")

# pkg-config
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
run("pkg-config" pkg-config --cflags --libs teleop)
string(STRIP "${run_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run("compile the example with pkg-config" ${C_COMPILER} -std=c11 -Wall -Wextra -pedantic -Werror
    ${EXAMPLE_DIR}/teleop_example.c ${pc_flags} -o ${WORK_DIR}/teleop_c_example_pc)
run("run the example (pkg-config)" ${WORK_DIR}/teleop_c_example_pc)
# The pkg-config route step by step as examples/README.md gives it: the flags through the
# shell, from a folder elsewhere.
file(MAKE_DIRECTORY ${WORK_DIR}/elsewhere)
run("build and run the example as the README does" sh -c
    "cd \"$2\" && cc -std=c11 \"$1\" $(pkg-config --cflags --libs teleop) -o teleop_example && ./teleop_example"
    sh ${EXAMPLE_DIR}/teleop_example.c ${WORK_DIR}/elsewhere)
