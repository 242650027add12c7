# Helpers shared by every module's CMakeLists.txt.
#
#   korvane_library(NAME SOURCES a.cpp ... [LINUX_SOURCES ...] [WINDOWS_SOURCES ...] [DEPS ...])
#       builds the static library korvane_NAME; sources for the other platform are ignored.
#   korvane_test(NAME SOURCES a_test.cpp ... [DEPS ...] [LINUX_ONLY] [LABELS ...])
#       builds a GoogleTest program and registers it with CTest (under Wine when cross-built).

if(WIN32)
  set(KORVANE_OS windows)
else()
  set(KORVANE_OS linux)
endif()

set(KORVANE_WARNINGS -Wall -Wextra -Werror)
# GCC 12 at -O2/-O3 reports -Wrestrict on ordinary `"text" + std::string` chains inside
# libstdc++ (GCC bug 105329, fixed in 13); it finds nothing real in our code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND KORVANE_WARNINGS -Wno-restrict)
endif()

# A program that runs as root gets the usual hardening: stack canaries, checked string and
# memory calls where the optimiser can see sizes, and every symbol bound (and the relocation
# table made read-only) before main.
if(NOT WIN32)
  add_compile_options(-fstack-protector-strong)
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()

if(KORVANE_SANITIZE)
  add_compile_options(-fsanitize=${KORVANE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KORVANE_SANITIZE})
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(nlohmann_json 3 REQUIRED)
if(NOT WIN32)
  find_package(CURL REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
endif()
# cpp-httplib: Debian's package on Linux, the single header staged by the Windows setup otherwise.
find_path(HTTPLIB_INCLUDE_DIR httplib.h HINTS ${KORVANE_HTTPLIB_DIR} REQUIRED)
add_library(korvane_httplib INTERFACE)
target_include_directories(korvane_httplib SYSTEM INTERFACE ${HTTPLIB_INCLUDE_DIR})
target_link_libraries(korvane_httplib INTERFACE Threads::Threads)
if(NOT WIN32)
  # Debian ships cpp-httplib split into a header and a compiled library; its pkg-config file
  # carries the feature definitions the library was built with, which the header must match.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_link_libraries(korvane_httplib INTERFACE PkgConfig::HTTPLIB)
endif()
if(WIN32)
  target_link_libraries(korvane_httplib INTERFACE ws2_32 crypt32)
  target_compile_definitions(korvane_httplib INTERFACE _WIN32_WINNT=0x0A00)
endif()

if(KORVANE_TESTS)
  find_package(GTest REQUIRED)
endif()

function(korvane_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LINUX_SOURCES;WINDOWS_SOURCES;DEPS" ${ARGN})
  set(srcs ${A_SOURCES})
  if(WIN32)
    list(APPEND srcs ${A_WINDOWS_SOURCES})
  else()
    list(APPEND srcs ${A_LINUX_SOURCES})
  endif()
  add_library(korvane_${name} STATIC ${srcs})
  target_include_directories(korvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(korvane_${name} PRIVATE ${KORVANE_WARNINGS})
  target_link_libraries(korvane_${name} PUBLIC ${A_DEPS})
endfunction()

function(korvane_test name)
  if(NOT KORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "LINUX_ONLY" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(A_LINUX_ONLY AND WIN32)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${KORVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  if(WIN32)
    target_link_options(${name} PRIVATE -static)
    korvane_windows_program(${name})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  # Under Wine a hung program is cut short sooner and run again (scripts/test-windows.sh).
  if(WIN32)
    set(timeout 120)
  else()
    set(timeout 600)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${timeout})
endfunction()

#   korvane_module(NAME [DEPS ...] [TEST_DEPS ...])
#       the usual module layout: every *.cpp of the folder and of its OS subfolder (linux/ or
#       windows/) goes into korvane_NAME; *_test.cpp files make korvane_NAME_test, and
#       *_concurrency_test.cpp files make korvane_NAME_concurrency_test (labelled "concurrency",
#       so it also runs under ThreadSanitizer). *_fuzz.cpp files are left to tests/fuzz.
function(korvane_module name)
  cmake_parse_arguments(A "" "" "DEPS;TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/${KORVANE_OS}/*.cpp)
  set(lib ${all})
  list(FILTER lib EXCLUDE REGEX "(_test|_fuzz)\\.cpp$")
  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  set(ctests ${tests})
  list(FILTER ctests INCLUDE REGEX "_concurrency_test\\.cpp$")
  list(FILTER tests EXCLUDE REGEX "_concurrency_test\\.cpp$")
  if(lib)
    korvane_library(${name} SOURCES ${lib} DEPS ${A_DEPS})
  else()
    # A module still being written: headers only for now.
    add_library(korvane_${name} INTERFACE)
    target_include_directories(korvane_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(korvane_${name} INTERFACE ${A_DEPS})
  endif()
  if(tests)
    korvane_test(korvane_${name}_test SOURCES ${tests} DEPS korvane_${name} ${A_TEST_DEPS})
  endif()
  if(ctests)
    korvane_test(korvane_${name}_concurrency_test SOURCES ${ctests} DEPS korvane_${name} ${A_TEST_DEPS}
                 LABELS concurrency)
  endif()
endfunction()

#   korvane_windows_program(TARGET)
#       (Windows) makes TARGET a program whose imported libraries Windows loads from the system
#       folder only: links in our load configuration (src/platform/windows/image) and points
#       the PE header at it after each link (cmake/set_load_config.sh). Every program built
#       for Windows calls it; korvane_test does so for the tests.
function(korvane_windows_program target)
  if(NOT WIN32)
    return()
  endif()
  target_link_libraries(${target} PRIVATE korvane_load_config)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/set_load_config.sh $<TARGET_FILE:${target}> ${CMAKE_NM}
    VERBATIM)
endfunction()

#   korvane_carry_library(TARGET VARIABLE FILE_NAME NAMESPACE FUNCTION)
#       (Windows) the cache variable VARIABLE names a FILE_NAME for the programs to carry
#       (empty: carry none); its bytes become `NAMESPACE::FUNCTION()` (see korvane_embed_bytes),
#       compiled into TARGET. Prints at configure time what this build carries.
function(korvane_carry_library target variable file_name ns fn)
  set(${variable} "" CACHE FILEPATH "${file_name} for the programs to carry; empty: carry none")
  if(${variable})
    message(STATUS "${file_name}: carrying ${${variable}}")
  else()
    message(STATUS "${file_name}: this build carries none (set ${variable} to a ${file_name} to carry it)")
  endif()
  korvane_embed_bytes(${CMAKE_CURRENT_BINARY_DIR}/${fn}.cpp "${${variable}}" ${ns} ${fn})
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${fn}.cpp)
endfunction()

#   korvane_accept_digests(TARGET VARIABLE FILE_NAME NAMESPACE FUNCTION)
#       (Windows) the cache variable VARIABLE lists the SHA-256 digests (64 hexadecimal digits
#       each, separated by ";" or ",") of the FILE_NAME copies the programs accept beside
#       themselves (empty: none but a carried one). They become, in lower case,
#       `std::span<const std::string_view> NAMESPACE::FUNCTION()`, compiled into TARGET. A
#       malformed digest stops the configuration.
function(korvane_accept_digests target variable file_name ns fn)
  set(${variable} "" CACHE STRING "SHA-256 digests of ${file_name} copies accepted beside the programs; empty: none")
  string(REPLACE "," ";" given "${${variable}}")
  set(items "")
  foreach(d IN LISTS given)
    string(STRIP "${d}" d)
    string(TOLOWER "${d}" d)
    string(LENGTH "${d}" len)
    if(d STREQUAL "")
      continue()
    elseif(NOT len EQUAL 64 OR NOT d MATCHES "^[0-9a-f]+$")
      message(FATAL_ERROR "${variable}: \"${d}\" is not a SHA-256 digest (64 hexadecimal digits)")
    endif()
    string(APPEND items "    \"${d}\",\n")
  endforeach()
  if(items)
    message(STATUS "${file_name}: accepted beside the programs with the digests in ${variable}")
    set(body "namespace {\nconstexpr std::string_view kDigests[] = {\n${items}};\n}  // namespace\n\nstd::span<const std::string_view> ${fn}() { return kDigests; }\n")
  else()
    set(body "std::span<const std::string_view> ${fn}() { return {}; }\n")
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${fn}.cpp CONTENT "// Generated by the build (korvane_accept_digests); do not edit.\n#include <span>\n#include <string_view>\n\nnamespace ${ns} {\n${body}}  // namespace ${ns}\n" @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${fn}.cpp)
endfunction()

#   korvane_copy_wintun_standin(TARGET NAME)
#       (Windows tests) copies the test build's stand-in wintun.dll beside TARGET's program as
#       NAME after each build of TARGET.
function(korvane_copy_wintun_standin target name)
  if(NOT WIN32 OR NOT TARGET ${target})
    return()
  endif()
  add_dependencies(${target} korvane_wintun_standin)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:korvane_wintun_standin>
            $<TARGET_FILE_DIR:${target}>/${name})
endfunction()

#   korvane_embed_bytes(OUT FILE NAMESPACE FUNCTION)
#       writes OUT, a source file defining `std::span<const std::uint8_t> NAMESPACE::FUNCTION()`
#       that returns FILE's bytes (no bytes when FILE is empty). Read at configure time; a change
#       of FILE configures again.
function(korvane_embed_bytes out file ns fn)
  set(body "std::span<const std::uint8_t> ${fn}() { return {}; }\n")
  if(file)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(READ ${file} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
    set(body "namespace {\nconst std::uint8_t kBytes[] = {\n${bytes}};\n}  // namespace\n\nstd::span<const std::uint8_t> ${fn}() { return kBytes; }\n")
  endif()
  file(CONFIGURE OUTPUT ${out} CONTENT "// Generated by the build (korvane_embed_bytes); do not edit.\n#include <cstdint>\n#include <span>\n\nnamespace ${ns} {\n${body}}  // namespace ${ns}\n" @ONLY)
endfunction()
