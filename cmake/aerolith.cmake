# Shared build helpers.

# Adds every immediate subfolder of the current source folder that has a CMakeLists.txt, so that each area owns
# its own build file and no central list has to name it.
function(aerolith_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${child}" AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# aerolith_warnings(target): the warning level every target of the project builds with.
function(aerolith_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()

# The port's replacement functions call the title's kept translations, so a program with the port has the title's
# guest code too: aerolith_title is added in front of aerolith_port where a list names only the port.
function(aerolith_with_title out_var)
  set(libs ${ARGN})
  if("aerolith_port" IN_LIST libs AND NOT "aerolith_title" IN_LIST libs)
    list(FIND libs aerolith_port at)
    list(INSERT libs ${at} aerolith_title)
  endif()
  set(${out_var} ${libs} PARENT_SCOPE)
endfunction()

# aerolith_gtest(NAME name LABEL unit|oracle|integration [THREADED] SOURCES ... LIBS ... [TIMEOUT s])
# One GoogleTest program; its cases are discovered so that ctest -j runs them in parallel. THREADED: the program
# runs code on more than one thread; its cases also carry the label `threaded`, which the tsan preset runs, and
# the program is part of the `threaded_tests` target, which is all that preset builds.
function(aerolith_gtest)
  cmake_parse_arguments(T "THREADED" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  aerolith_sanitizer_environment(environment)
  if(environment)
    list(APPEND T_SOURCES "${PROJECT_SOURCE_DIR}/tests/support/sanitizers/keep_drivers_mapped.cpp")
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  aerolith_with_title(T_LIBS ${T_LIBS})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE "${PROJECT_SOURCE_DIR}/tests/support")
  target_compile_definitions(${T_NAME} PRIVATE
    AEROLITH_SOURCE_DIR="${PROJECT_SOURCE_DIR}" AEROLITH_BINARY_DIR="${PROJECT_BINARY_DIR}")
  aerolith_warnings(${T_NAME})
  include(GoogleTest)
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${environment}
    DISCOVERY_TIMEOUT 60)
  if(T_THREADED)
    set(labeller "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_threaded_label.cmake")
    file(WRITE "${labeller}"
      "set(AEROLITH_TESTS_FILE [==[${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}[1]_tests.cmake]==])\n"
      "set(AEROLITH_LABELS [==[${T_LABEL};threaded]==])\n"
      "include([==[${PROJECT_SOURCE_DIR}/cmake/label_discovered_tests.cmake]==])\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labeller}")
    set_property(GLOBAL APPEND PROPERTY AEROLITH_THREADED_TESTS ${T_NAME})
  endif()
endfunction()

# aerolith_sanitizer_environment(out_var): under the asan or tsan preset, the test property that points the
# sanitizer at the suppressions of the system libraries the tests run on (tests/support/sanitizers); empty
# otherwise. Child processes the tests start inherit it. Under either preset every test program also keeps the
# software Vulkan and GL drivers mapped (keep_drivers_mapped.cpp).
function(aerolith_sanitizer_environment out_var)
  set(supp "${PROJECT_SOURCE_DIR}/tests/support/sanitizers")
  set(environment)
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*address")
    set(environment ENVIRONMENT "LSAN_OPTIONS=suppressions=${supp}/lsan.supp:print_suppressions=0")
  elseif(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*thread")
    set(environment ENVIRONMENT "TSAN_OPTIONS=suppressions=${supp}/tsan.supp")
  endif()
  set(${out_var} ${environment} PARENT_SCOPE)
endfunction()

# aerolith_bench(NAME name SOURCES ... LIBS ...): a Google Benchmark program (never run as a test).
function(aerolith_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  aerolith_with_title(B_LIBS ${B_LIBS})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  aerolith_warnings(${B_NAME})
endfunction()

# aerolith_missing_tool_test(NAME name LABEL label MESSAGE text): a test that only fails, saying what is missing.
# Registered in place of a test whose tool configure did not find, so that a missing tool is never a silently
# dropped test (scripts/install-deps installs every tool the tests use).
function(aerolith_missing_tool_test)
  cmake_parse_arguments(M "" "NAME;LABEL;MESSAGE" "" ${ARGN})
  add_test(NAME ${M_NAME}
    COMMAND "${CMAKE_COMMAND}" "-DMESSAGE=${M_MESSAGE}" -P "${PROJECT_SOURCE_DIR}/cmake/missing_tool.cmake")
  set_tests_properties(${M_NAME} PROPERTIES LABELS ${M_LABEL})
endfunction()

# aerolith_fuzzer(NAME name SOURCES ... LIBS ... SEEDS dir [ARGS ...]): a libFuzzer target, built under
# AEROLITH_BUILD_FUZZ only (clang: the fuzz preset, where the whole tree is instrumented), linked with the libraries
# the tests link. Its test, labelled `fuzz`, runs it for a few seconds from the seeds in dir; undefined behaviour
# ends the run as a crash does. Longer runs are by hand: <fuzzer> -max_total_time=300 <corpus dir> <seeds dir>.
function(aerolith_fuzzer)
  if(NOT AEROLITH_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME;SEEDS" "SOURCES;LIBS;ARGS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  aerolith_with_title(F_LIBS ${F_LIBS})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  aerolith_warnings(${F_NAME})
  add_dependencies(fuzzers ${F_NAME})
  set(work "${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}_run")
  add_test(NAME ${F_NAME}_seeds
    COMMAND sh -c "d=$1 f=$2 s=$3; shift 3; mkdir -p \"$d/corpus\" && cd \"$d\" && exec \"$f\" -max_total_time=5 -seed=1 \"$@\" corpus \"$s\""
            fuzz "${work}" $<TARGET_FILE:${F_NAME}> "${F_SEEDS}" ${F_ARGS})
  set_tests_properties(${F_NAME}_seeds PROPERTIES LABELS fuzz TIMEOUT 120
    ENVIRONMENT "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
endfunction()
