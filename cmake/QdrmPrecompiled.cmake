# Most of a unit's compile time went to parsing the headers every other unit parses too:
# the standard library, Asio and Beast, RapidJSON and GoogleTest. Each kind of unit shares
# one precompiled copy of them, made once by a target of its own. GCC takes a precompiled
# header only where the unit's optimisation, debug info, position independence and the
# definitions its headers test are those the header was made with, so the kinds are:
#   library       the libraries (optimised, position-independent code)
#   test          the test programs (unoptimised, position-independent executable)
#   test-objects  unoptimised objects that go into test programs (test helpers, fuzz replays)
# GCC parses the headers themselves where a header does not fit (-Winvalid-pch says so);
# clang (the fuzz build) fails instead, so it goes without.
option(QDRM_PRECOMPILED_HEADERS "Compile the common headers once for each kind of unit" ON)

set(QDRM_PRECOMPILED_COMMON
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
  <fstream> <functional> <future> <map> <memory> <mutex> <optional> <set> <sstream> <string>
  <string_view> <thread> <unordered_map> <utility> <vector>
  <boost/asio.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>
  <boost/beast/websocket.hpp> <boost/container/small_vector.hpp>
  <qdrmlib/json/RapidJson.h>)
set(QDRM_PRECOMPILED_TEST <gtest/gtest.h> <gmock/gmock.h>)

# The target that makes the precompiled header of KIND, made at its first use.
function(qdrm_precompiled_maker kind)
  set(maker qdrm-precompiled-${kind})
  set(source ${PROJECT_BINARY_DIR}/precompiled/${kind}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Makes the precompiled header of the ${kind} units.\n")
  add_library(${maker} OBJECT ${source})
  # Only what the headers need: linking the libraries would make their build wait for it.
  target_include_directories(${maker} PRIVATE ${PROJECT_SOURCE_DIR}/lib/qdrmlib/include)
  target_compile_definitions(${maker} PRIVATE $<TARGET_PROPERTY:qdrmlib,INTERFACE_COMPILE_DEFINITIONS>)
  target_link_libraries(${maker} PRIVATE Boost::headers)
  set(headers ${QDRM_PRECOMPILED_COMMON})
  if(kind STREQUAL "test")
    list(APPEND headers ${QDRM_PRECOMPILED_TEST})
    target_link_libraries(${maker} PRIVATE GTest::gmock GTest::gtest)
    # An executable's units are -fPIE, an object library's -fPIC.
    set_target_properties(${maker} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${maker} PRIVATE -fPIE)
  endif()
  if(kind STREQUAL "test" OR kind STREQUAL "test-objects")
    qdrm_test_code(${maker})
  endif()
  target_precompile_headers(${maker} PRIVATE ${headers})
endfunction()

# qdrm_precompiled(KIND TARGET...)
# The TARGETs' units begin with the precompiled header of KIND (library, test or
# test-objects).
function(qdrm_precompiled kind)
  if(NOT QDRM_PRECOMPILED_HEADERS OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  if(NOT TARGET qdrm-precompiled-${kind})
    qdrm_precompiled_maker(${kind})
  endif()
  foreach(target IN LISTS ARGN)
    target_precompile_headers(${target} REUSE_FROM qdrm-precompiled-${kind})
    # The header was made with these; a unit without them would parse it all again.
    target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:qdrmlib,INTERFACE_COMPILE_DEFINITIONS>)
  endforeach()
endfunction()
