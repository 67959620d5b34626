# vantorell_component(<target> [LINK libs...] [TEST_LINK libs...])
#
# One static library per folder: every .cpp of the folder except *_test.cpp, *_fuzz.cpp and
# main.cpp. The folder's *_test.cpp files form one GoogleTest program, <target>_tests, whose
# tests CTest discovers one by one. Include paths start at the project root ("audio/decode.h").
function(vantorell_component target)
  cmake_parse_arguments(ARG "" "" "LINK;TEST_LINK" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "(_test|_fuzz|/main)\\.cpp$")
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_LINK})
  else()
    # A folder that holds only headers so far.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_LINK})
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(BUILD_TESTING AND tests)
    add_executable(${target}_tests ${tests})
    target_link_libraries(${target}_tests PRIVATE ${target} vantorell_testing ${ARG_TEST_LINK}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    # Where tests find the project's helper scripts (__FILE__ may be relative to the build).
    target_compile_definitions(${target}_tests PRIVATE VANTORELL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${target}_tests
      DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT 600 LABELS ${target})
  endif()
endfunction()

# vantorell_slow_tests(<target> <sources...> LINK <libs...>)
#
# A test program for cases that take minutes or write gigabytes: labelled "slow", so the
# sanitizer runs leave it out while the release tests run it.
function(vantorell_slow_tests target)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  add_executable(${target} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE ${ARG_LINK} vantorell_testing GTest::gtest GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE VANTORELL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 900 LABELS slow)
endfunction()
