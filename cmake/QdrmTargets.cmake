# Most of a unit's compile time is parsing the headers its neighbours parse as well, so
# libraries and programs are compiled in batches of sources, one unit each. Off, every
# source is its own unit (to find which file a compile error or a slow unit comes from).
option(QDRM_UNITY_BUILD "Compile the libraries and programs in batches of sources" ON)
set(QDRM_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per unit, where a target names no batch size of its own")
# The large libraries (qdrmlib, qdrmhttp, qdrmapi, qdrmrecorder) name batches of 32: their
# units spent most of their time on the headers every neighbour parses, and halving the
# number of units took a quarter off their processor time. A file-local name then has to be
# unique among more neighbours: name it after its file's concern rather than kSection.

# qdrm_unity(TARGET [BATCH n])
# Compiles TARGET's sources in batches of n (default QDRM_UNITY_BATCH_SIZE; 0: all of them
# in one unit) when QDRM_UNITY_BUILD is on.
function(qdrm_unity target)
  cmake_parse_arguments(ARG "" "BATCH" "" ${ARGN})
  if(NOT QDRM_UNITY_BUILD)
    return()
  endif()
  if(NOT DEFINED ARG_BATCH OR ARG_BATCH STREQUAL "")
    set(ARG_BATCH ${QDRM_UNITY_BATCH_SIZE})
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ARG_BATCH})
endfunction()

# qdrm_library(NAME DIR [UNITY [BATCH n]] [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library from every .cpp under DIR/src, with DIR/include public; UNITY compiles
# it in batches (qdrm_unity).
function(qdrm_library name dir)
  cmake_parse_arguments(ARG "UNITY" "BATCH" "PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  if(NOT sources)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${dir}/include)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_LIBS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${dir}/include PRIVATE ${dir}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  if(ARG_UNITY)
    qdrm_unity(${name} BATCH ${ARG_BATCH})
  endif()
endfunction()

# qdrm_test_code(TARGET)
# Test code is built without optimisation: it runs once per test and waits on peers, and
# the optimiser took a third of its build time. Nor does it carry line tables: a failing
# test names its file and line itself. The libraries it links keep their level.
function(qdrm_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-O0>
                                           $<$<CONFIG:RelWithDebInfo>:-g0>)
endfunction()

# qdrm_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [PROPERTIES name value ...] [SEPARATE_UNITS]
#           [GROUP GROUPNAME])
# A GoogleTest program named ut-NAME, its tests registered with CTest one by one, each
# with the test PROPERTIES given. Its sources are compiled as one unit (most of a test
# file's compile time was parsing the same headers as its neighbours'), unless
# SEPARATE_UNITS: for sources whose file-local names clash.
# With GROUP, a folder's plain tests (no labels, properties or settings of their own) join
# the program ut-GROUPNAME that qdrm_test_group makes, with the other folders' of the group:
# a small program's unit and link cost more than its tests.
function(qdrm_test name)
  cmake_parse_arguments(ARG "NO_GTEST_MAIN;SEPARATE_UNITS" "GROUP" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  if(ARG_GROUP)
    if(ARG_NO_GTEST_MAIN OR ARG_SEPARATE_UNITS OR ARG_LABELS OR ARG_PROPERTIES)
      message(FATAL_ERROR "qdrm_test(${name}): a grouped test has no options of its own")
    endif()
    list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    set_property(GLOBAL APPEND PROPERTY QDRM_TEST_GROUP_${ARG_GROUP}_SOURCES ${ARG_SOURCES})
    set_property(GLOBAL APPEND PROPERTY QDRM_TEST_GROUP_${ARG_GROUP}_LIBS ${ARG_LIBS})
    return()
  endif()
  set(target ut-${name})
  add_executable(${target} ${ARG_SOURCES})
  if(NOT ARG_SEPARATE_UNITS)
    qdrm_unity(${target} BATCH 0)
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} qdrmtestsupport GTest::gmock GTest::gtest)
  if(NOT ARG_NO_GTEST_MAIN)
    target_link_libraries(${target} PRIVATE GTest::gtest_main)
  endif()
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  qdrm_test_code(${target})
  # A stop for tests that hang; every test ends by itself well before it. The heaviest
  # tests (hundreds of clients, megabytes through loopback sockets) took two minutes on two
  # busy cores, and the sanitizers make them several times slower.
  if(QDRM_SANITIZE)
    set(properties TIMEOUT 600)
  else()
    set(properties TIMEOUT 300)
  endif()
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  list(APPEND properties ${ARG_PROPERTIES})
  # Listing a program's tests may take long on a loaded machine under the sanitizers.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES ${properties})
  # The costs of the longest tests, once the folder's tests are all listed: the list goes
  # last, after this program's tests.
  set(costs ${PROJECT_SOURCE_DIR}/tests/LongTests.cmake)
  get_property(includes DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  list(REMOVE_ITEM includes ${costs})
  list(APPEND includes ${costs})
  set_property(DIRECTORY PROPERTY TEST_INCLUDE_FILES ${includes})
endfunction()

# qdrm_test_group(GROUPNAME)
# The program ut-GROUPNAME of the tests given with GROUP GROUPNAME, once every folder has
# been read. Like every test program it is one unit: in units of eight files (ut-lib had
# five) each unit spent most of its time on the gtest, gmock and library headers its
# neighbours parsed as well, and one unit took 54 processor-seconds where the five took
# 95. The other programs' units keep the second core busy meanwhile.
function(qdrm_test_group group)
  get_property(sources GLOBAL PROPERTY QDRM_TEST_GROUP_${group}_SOURCES)
  get_property(libs GLOBAL PROPERTY QDRM_TEST_GROUP_${group}_LIBS)
  list(REMOVE_DUPLICATES libs)
  qdrm_test(${group} SOURCES ${sources} LIBS ${libs})
endfunction()

# qdrm_fuzz(NAME SOURCES ... [LIBS ...])
# A libFuzzer target over LLVMFuzzerTestOneInput, its seed corpus in the folder's corpus/.
# Under the fuzz build (QDRM_FUZZ, clang) it becomes fuzz-NAME. In the ordinary build its
# sources join the one program ut-fuzz-replay (qdrm_fuzz_replay_program), their entry
# renamed: the test FuzzCorpus.NAME replays every corpus file once, so found crashes stay
# fixed, without a program of its own to link.
function(qdrm_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
  if(QDRM_FUZZ)
    set(target fuzz-${name})
    add_executable(${target} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY QDRM_FUZZ_TARGETS "${target}|${corpus}")
    add_dependencies(fuzz-targets ${target})
  else()
    list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    set_property(GLOBAL APPEND PROPERTY QDRM_FUZZ_REPLAYS ${name})
    set_property(GLOBAL PROPERTY QDRM_FUZZ_REPLAY_${name}_SOURCES ${ARG_SOURCES})
    set_property(GLOBAL APPEND PROPERTY QDRM_FUZZ_REPLAY_LIBS ${ARG_LIBS})
    add_test(NAME FuzzCorpus.${name} COMMAND ut-fuzz-replay ${name} ${corpus})
    set_tests_properties(FuzzCorpus.${name} PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# qdrm_fuzz_replay_program()
# ut-fuzz-replay NAME CORPUS: the ordinary build's corpus replay of every fuzz target.
# The targets' sources are compiled a batch to a unit (QDRM_FUZZ_REPLAY_BATCH_SIZE targets,
# 0 for all), each with its entry renamed where it is included: one unit per target spent
# most of its time on the same headers.
function(qdrm_fuzz_replay_program)
  get_property(names GLOBAL PROPERTY QDRM_FUZZ_REPLAYS)
  get_property(libs GLOBAL PROPERTY QDRM_FUZZ_REPLAY_LIBS)
  get_property(includes GLOBAL PROPERTY QDRM_FUZZ_REPLAY_INCLUDES)
  list(REMOVE_DUPLICATES libs)
  set(table "// Generated by qdrm_fuzz_replay_program: every fuzz target's renamed entry.\n")
  string(APPEND table "#include \"ReplayTargets.h\"\n\n")
  set(rows "")
  set(units "")
  set(batch "")
  set(inBatch 0)
  set(unit 0)
  list(LENGTH names count)
  set(index 0)
  foreach(name IN LISTS names)
    math(EXPR index "${index} + 1")
    string(MAKE_C_IDENTIFIER "QdrmFuzz_${name}" entry)
    string(APPEND table "extern \"C\" int ${entry}(const uint8_t* data, size_t size);\n")
    string(APPEND rows "    {\"${name}\", ${entry}},\n")
    get_property(sources GLOBAL PROPERTY QDRM_FUZZ_REPLAY_${name}_SOURCES)
    foreach(source IN LISTS sources)
      string(APPEND batch "#define LLVMFuzzerTestOneInput ${entry}\n#include \"${source}\"\n#undef LLVMFuzzerTestOneInput\n")
    endforeach()
    math(EXPR inBatch "${inBatch} + 1")
    if(inBatch EQUAL QDRM_FUZZ_REPLAY_BATCH_SIZE OR index EQUAL count)
      set(file ${CMAKE_CURRENT_BINARY_DIR}/ReplayUnit${unit}.cpp)
      file(CONFIGURE OUTPUT ${file} CONTENT "// Generated by qdrm_fuzz_replay_program.\n${batch}")
      list(APPEND units ${file})
      set(batch "")
      set(inBatch 0)
      math(EXPR unit "${unit} + 1")
    endif()
  endforeach()
  string(APPEND table "\nconst std::vector<ReplayTarget>& ReplayTargets() {\n")
  string(APPEND table "    static const std::vector<ReplayTarget> targets{\n${rows}    };\n    return targets;\n}\n")
  set(file ${CMAKE_CURRENT_BINARY_DIR}/ReplayTargets.cpp)
  file(CONFIGURE OUTPUT ${file} CONTENT "${table}")
  add_executable(ut-fuzz-replay ${PROJECT_SOURCE_DIR}/tests/fuzz/ReplayCorpus.cpp ${file} ${units})
  target_include_directories(ut-fuzz-replay PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz ${includes})
  target_link_libraries(ut-fuzz-replay PRIVATE ${libs})
  qdrm_test_code(ut-fuzz-replay)
endfunction()

# qdrm_runtime_library(VAR TARGET ARCHIVE...)
# VAR lists TARGET (an imported shared library) for most programs, or its static ARCHIVEs
# (e.g. ssl crypto) for a program with the property QDRM_STATIC_RUNTIME: a short-lived
# program starts in a third of the time when the loader has no large shared library to map
# and relocate. Sanitizer builds keep the shared libraries.
function(qdrm_runtime_library var target)
  set(static_on "$<BOOL:$<TARGET_PROPERTY:QDRM_STATIC_RUNTIME>>")
  set(items "$<$<NOT:${static_on}>:${target}>")
  foreach(archive IN LISTS ARGN)
    find_library(QDRM_STATIC_LIB_${archive} NAMES lib${archive}.a)
    if(NOT QDRM_STATIC_LIB_${archive} OR QDRM_SANITIZE)
      set(${var} ${target} PARENT_SCOPE)
      return()
    endif()
    list(APPEND items "$<${static_on}:${QDRM_STATIC_LIB_${archive}}>")
  endforeach()
  set(${var} ${items} PARENT_SCOPE)
endfunction()

# qdrm_static_runtime(TARGET)
# Links the program TARGET with the static archives chosen above, the C++ runtime and
# without position independence (no relocations to apply at each start).
function(qdrm_static_runtime target)
  if(QDRM_SANITIZE)
    return()
  endif()
  set_target_properties(${target} PROPERTIES QDRM_STATIC_RUNTIME ON)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -no-pie)
endfunction()
