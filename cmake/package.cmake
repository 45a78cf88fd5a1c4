# Build flags shared by every target of the project.
add_library(quarn_flags INTERFACE)
target_compile_options(quarn_flags INTERFACE -Wall -Wextra -Wpedantic)
if(QUARN_WERROR)
  target_compile_options(quarn_flags INTERFACE -Werror)
endif()
target_include_directories(quarn_flags INTERFACE ${CMAKE_SOURCE_DIR})
target_link_libraries(quarn_flags INTERFACE Threads::Threads)
if(QUARN_SANITIZE)
  # The sanitizers' instrumentation makes g++ 12 report -Wmaybe-uninitialized inside the standard
  # library (shared_ptr, expected) where nothing is uninitialized; the normal build keeps it.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QUARN_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QUARN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# quarn_package(NAME <target> [DEPS <libs>...] [TEST_DEPS <libs>...])
#
# One package directory = one library. Every *.cc beside the CMakeLists.txt that is not a
# *_test.cc goes into the library (static, or interface when there is none); every *_test.cc goes
# into one test binary <target>_test, registered with CTest under <target>.
function(quarn_package)
  cmake_parse_arguments(P "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(tests ${sources})
  list(FILTER sources EXCLUDE REGEX "_test\\.cc$")
  list(FILTER tests INCLUDE REGEX "_test\\.cc$")
  if(sources)
    add_library(${P_NAME} STATIC ${sources})
    target_link_libraries(${P_NAME} PUBLIC quarn_flags ${P_DEPS})
  else()
    add_library(${P_NAME} INTERFACE)
    target_link_libraries(${P_NAME} INTERFACE quarn_flags ${P_DEPS})
  endif()
  if(tests AND QUARN_TESTS)
    add_executable(${P_NAME}_test ${tests})
    target_link_libraries(${P_NAME}_test PRIVATE ${P_NAME} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    add_test(NAME ${P_NAME} COMMAND ${P_NAME}_test)
    set_tests_properties(${P_NAME} PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# quarn_program(NAME <binary> DEPS <libs>...): a program from every *.cc of its directory.
function(quarn_program)
  cmake_parse_arguments(P "" "NAME" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER sources EXCLUDE REGEX "_test\\.cc$")
  add_executable(${P_NAME} ${sources})
  target_link_libraries(${P_NAME} PRIVATE quarn_flags ${P_DEPS})
endfunction()
