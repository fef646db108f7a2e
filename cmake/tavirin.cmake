# Build speed of the sanitizer builds. The switch is off by default: a developer's build then
# compiles every file on its own, so that a missing include shows; `make test` turns it on.
#
# TAVIRIN_UNITY compiles a folder as a few unity sources (CMAKE_UNITY_BUILD) instead of one
# object per file: the Asio, fmt and gRPC templates that every file instantiates are parsed and
# compiled once per batch instead of once per file, which is where most of the time went. A
# folder (library or tests, e.g. backend/core or tests/backend/core) joins by being listed in
# TAVIRIN_UNITY_FOLDERS; its file-local names must then differ between its files.
option(TAVIRIN_UNITY "compile the folders in TAVIRIN_UNITY_FOLDERS as unity builds" OFF)
set(TAVIRIN_UNITY_FOLDERS
  backend/async backend/core backend/net backend/discovery backend/api2 backend/service/api
  backend/transfer backend/process backend/desktop backend/service/cli backend/service/cli2
  frontend/rpc frontend/ui
  tests/proto tests/backend/async tests/backend/core tests/backend/net tests/backend/discovery
  tests/backend/api2 tests/backend/service/api tests/backend/transfer tests/backend/process
  tests/backend/desktop tests/backend/service/cli tests/backend/service/cli2 tests/e2e tests/netns
  tests/frontend/rpc tests/frontend/ui tests/two_devices tests/screenshots
  CACHE STRING "folders compiled as unity builds when TAVIRIN_UNITY is on")
# Files of a unity folder that still compile on their own (paths from the source root).
set(TAVIRIN_UNITY_SKIP ""
  CACHE STRING "files left out of the unity sources of their folder")
set(TAVIRIN_UNITY_BATCH 8 CACHE STRING "source files per unity source")

# TAVIRIN_LINKER picks the linker (-fuse-ld=NAME). The sanitizer builds' test binaries are
# hundreds of megabytes; gold (part of binutils) links them in about half the processor time
# of the default linker.
set(TAVIRIN_LINKER "" CACHE STRING "linker passed as -fuse-ld (empty: the compiler's default)")
if(TAVIRIN_LINKER)
  add_link_options(-fuse-ld=${TAVIRIN_LINKER})
endif()

# tavirin_build_speed(target)
# Applies the switches above to one target of the current folder.
function(tavirin_build_speed target)
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(TAVIRIN_UNITY AND folder IN_LIST TAVIRIN_UNITY_FOLDERS)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TAVIRIN_UNITY_BATCH})
    # g++ 12 takes a coroutine frame of a function defined outside the main file for a type
    # without linkage and warns; in a unity source every file is outside the main file.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    foreach(file IN LISTS TAVIRIN_UNITY_SKIP)
      if(EXISTS ${CMAKE_SOURCE_DIR}/${file})
        set_source_files_properties(${CMAKE_SOURCE_DIR}/${file} TARGET_DIRECTORY ${target}
          PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
endfunction()

# tavirin_add_test(NAME name SOURCES ... LIBS ... [LABELS ...])
# One GoogleTest binary per folder; every test case becomes one ctest entry.
# Label a binary "tsan" to run it under ThreadSanitizer too.
function(tavirin_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  # The ThreadSanitizer build (TAVIRIN_TSAN_ONLY) compiles only the binaries it runs.
  if(TAVIRIN_TSAN_ONLY AND NOT "tsan" IN_LIST T_LABELS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  tavirin_build_speed(${T_NAME})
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
    tavirin_build_speed(${L_NAME})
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

# tavirin_generated_code(target)
# For a library of code that protoc and its gRPC plug-in wrote: it is not ours to keep
# warning-free. In the AddressSanitizer build it is also compiled without sanitizers, like the
# protobuf and gRPC libraries it calls: instrumented, these units were the slowest of the
# build. ASan and UBSan change no ABI, so the objects link into the instrumented binaries
# as the distribution's libraries do, and all of our code that calls them stays instrumented.
# Under ThreadSanitizer the code stays instrumented: inline atomics emitted there (shared_ptr
# counts of channels and stubs) must stay visible to the race detector.
function(tavirin_generated_code target)
  get_target_property(opts ${target} COMPILE_OPTIONS)
  if(NOT opts)
    set(opts "")
  endif()
  list(REMOVE_ITEM opts -Werror)
  if(TAVIRIN_SANITIZE STREQUAL "address")
    list(FILTER opts EXCLUDE REGEX "^-f(no-)?sanitize")
  endif()
  list(APPEND opts -w)
  set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS ${opts})
endfunction()

# tavirin_add_proto_library(NAME name PROTOS a.proto ...)
# A static library of the protobuf messages and gRPC services of the given schemas; the
# generated headers are included by their bare names ("cli.pb.h").
function(tavirin_add_proto_library)
  cmake_parse_arguments(P "" "NAME" "PROTOS" ${ARGN})
  add_library(${P_NAME} STATIC ${P_PROTOS})
  target_link_libraries(${P_NAME} PUBLIC protobuf::libprotobuf gRPC::grpc++)
  target_include_directories(${P_NAME} PUBLIC ${CMAKE_CURRENT_BINARY_DIR})
  tavirin_generated_code(${P_NAME})
  protobuf_generate(TARGET ${P_NAME} LANGUAGE cpp
    IMPORT_DIRS ${CMAKE_CURRENT_SOURCE_DIR}
    PROTOC_OUT_DIR ${CMAKE_CURRENT_BINARY_DIR})
  get_target_property(grpc_plugin gRPC::grpc_cpp_plugin LOCATION)
  protobuf_generate(TARGET ${P_NAME} LANGUAGE grpc
    GENERATE_EXTENSIONS .grpc.pb.h .grpc.pb.cc
    PLUGIN "protoc-gen-grpc=${grpc_plugin}"
    IMPORT_DIRS ${CMAKE_CURRENT_SOURCE_DIR}
    PROTOC_OUT_DIR ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# tavirin_add_qt_folder_tests(NAME name LIBS ...)
# The test binary of a front-end folder: every .cpp below it, run against the fake control
# service, with a main of its own (a QApplication) on the offscreen platform.
function(tavirin_add_qt_folder_tests)
  cmake_parse_arguments(Q "" "NAME" "LIBS" ${ARGN})
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Test)
  if(NOT TARGET tavirin_fake_cli_server)
    add_subdirectory(${CMAKE_SOURCE_DIR}/tests/frontend/support
                     ${CMAKE_BINARY_DIR}/tests/frontend/support)
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${Q_NAME} ${sources})
  tavirin_build_speed(${Q_NAME})
  set_target_properties(${Q_NAME} PROPERTIES AUTOMOC ON)
  target_link_libraries(${Q_NAME} PRIVATE
    ${Q_LIBS} tavirin_fake_cli_server Qt6::Test GTest::gtest GTest::gmock)
  target_include_directories(${Q_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  gtest_discover_tests(${Q_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT QT_QPA_PLATFORM=offscreen)
endfunction()
