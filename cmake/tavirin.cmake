# tavirin_add_test(NAME name SOURCES ... LIBS ... [LABELS ...])
# One GoogleTest binary per folder; every test case becomes one ctest entry.
# Label a binary "tsan" to run it under ThreadSanitizer too.
function(tavirin_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  set(props TIMEOUT 300)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# tavirin_add_library(NAME name DEPS ...)
# A folder's library: every .cpp of the folder (recursively). Headers are included as
# "folder/name.hpp" from backend/ (or frontend/).
function(tavirin_add_library)
  cmake_parse_arguments(L "" "NAME" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${L_NAME} STATIC ${sources})
    target_link_libraries(${L_NAME} PUBLIC ${L_DEPS})
    target_include_directories(${L_NAME} PUBLIC ${TAVIRIN_INCLUDE_ROOT})
  else()
    add_library(${L_NAME} INTERFACE)
    target_link_libraries(${L_NAME} INTERFACE ${L_DEPS})
    target_include_directories(${L_NAME} INTERFACE ${TAVIRIN_INCLUDE_ROOT})
  endif()
endfunction()

# tavirin_add_folder_tests(NAME name LIBS ... [LABELS ...])
# The test binary of one folder: every .cpp below the current tests folder.
function(tavirin_add_folder_tests)
  cmake_parse_arguments(F "" "NAME" "LIBS;LABELS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    tavirin_add_test(NAME ${F_NAME} SOURCES ${sources} LIBS ${F_LIBS} LABELS ${F_LABELS})
  endif()
endfunction()
