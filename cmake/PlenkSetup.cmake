# Compiler settings shared by every target of the project.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_library(plenk_warnings INTERFACE)
target_compile_options(plenk_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow=local -Wno-missing-field-initializers)

if(PLENK_SANITIZE AND PLENK_TSAN)
  message(FATAL_ERROR "PLENK_SANITIZE and PLENK_TSAN cannot be combined: build them in two folders")
endif()
# What the tests' environment tells a sanitizer: the reports to leave out, all of them about third-party libraries
# (tests/sanitizers/).
set(PLENK_SANITIZER_ENV "")
if(PLENK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # intercept_tls_get_addr=0: this compiler's runtime sizes a dynamically loaded library's thread-local block by
  # guessing at an older C library's header when the block happens to start 16 bytes into a memory page; with this
  # C library the "header" is malloc's bookkeeping, and the leak check at exit then crashes reading an address such
  # as 0xabd ("Tracer caught signal 11"). Those blocks are left out of the leak check's roots instead.
  set(PLENK_SANITIZER_ENV "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/sanitizers/lsan.supp print_suppressions=0 intercept_tls_get_addr=0")
endif()
if(PLENK_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  set(PLENK_SANITIZER_ENV "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/sanitizers/tsan.supp second_deadlock_stack=1")
endif()

set(PLENK_PDFIUM_DEV_DIR ${CMAKE_SOURCE_DIR}/vendor/pdfium/lib)

# plenk_library(<target> <folder>): a library from every .cpp below libs/<folder> (tests/ excluded),
# with libs/ as its include root, and a test program from libs/<folder>/tests/*.cpp when there are any.
function(plenk_library target folder)
  set(dir ${CMAKE_SOURCE_DIR}/libs/${folder})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/tests/")
  if(NOT srcs)
    # A library whose modules have not landed yet still links.
    set(empty ${CMAKE_BINARY_DIR}/${target}-empty.cpp)
    file(WRITE ${empty} "")
    set(srcs ${empty})
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/libs)
  target_link_libraries(${target} PRIVATE plenk_warnings PUBLIC Threads::Threads)
  target_compile_definitions(${target} PRIVATE PLENK_VERSION="${PROJECT_VERSION}")
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# plenk_tests(<library target> <folder> [extra libraries...])
function(plenk_tests target folder)
  if(NOT PLENK_BUILD_TESTS)
    return()
  endif()
  set(dir ${CMAKE_SOURCE_DIR}/libs/${folder}/tests)
  file(GLOB tsrcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT tsrcs)
    return()
  endif()
  set(exe ${target}-tests)
  add_executable(${exe} ${tsrcs})
  target_link_libraries(${exe} PRIVATE ${target} ${ARGN} plenk_warnings GTest::gtest GTest::gtest_main)
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  add_dependencies(${exe} plenk-fixtures)
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "PLENK_PDFIUM_DIR=${PLENK_PDFIUM_DEV_DIR}"
    # No program under test asks the network for updates (one value per property: the discovery splits lists).
    ENVIRONMENT_MODIFICATION "PLENK_NO_UPDATE_CHECK=set:1"
    # The account of another user is made before the tests start (tests/setup/other_user.sh).
    FIXTURES_REQUIRED other_user)
  plenk_sanitizer_env(${exe} "PLENK_PDFIUM_DIR=${PLENK_PDFIUM_DEV_DIR}")
endfunction()

# In a sanitizer build, the discovered tests of `exe` get the sanitizer's options beside the environment `envs`
# gave them. The discovery takes one value per property, so the whole list is set by a file that ctest reads after
# the discovered tests.
function(plenk_sanitizer_env exe)
  if(NOT PLENK_SANITIZER_ENV)
    return()
  endif()
  set(envs ${ARGN} ${PLENK_SANITIZER_ENV})
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_sanitizer_env.cmake)
  file(WRITE ${file} "if(DEFINED ${exe}_TESTS)\n  set_tests_properties(\${${exe}_TESTS} PROPERTIES ENVIRONMENT [==[${envs}]==])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# The paths of this clone and of its build that programs, tests and benchmarks are built with are defined in one
# generated source, plenk_build_paths.cpp, compiled once per build into plenk-build-paths; the header
# plenk_build_paths.hpp, which the files that use them include, only declares them and is the same in every clone.
# On a compile line, or in a header many files include, they would make those compiles differ from one clone on this
# machine to the next, and the compiler cache would serve a second clone nothing of them.
set(PLENK_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
include_directories(${PLENK_GENERATED_DIR})
set_source_files_properties(${PLENK_GENERATED_DIR}/plenk_build_paths.cpp PROPERTIES GENERATED TRUE)
add_library(plenk-build-paths STATIC ${PLENK_GENERATED_DIR}/plenk_build_paths.cpp)
set_target_properties(plenk-build-paths PROPERTIES POSITION_INDEPENDENT_CODE ON)

# Writes the header and the source once every target is known (called at the end of the top-level CMakeLists.txt).
# Each path is a constant C string: PLENK_SOURCE_DIR and the others name them (so they join other text
# with std::string or std::filesystem::path, not as adjacent literals). A program that isn't built has no macro.
function(plenk_write_build_paths)
  set(defs
    "PLENK_SOURCE_DIR;source_dir;${CMAKE_SOURCE_DIR}"
    "PLENK_BINARY_DIR;binary_dir;${CMAKE_BINARY_DIR}"
    "PLENK_FIXTURES_DIR;fixtures_dir;${CMAKE_BINARY_DIR}/fixtures"
    "PLENK_PDFIUM_DEV_DIR;pdfium_dev_dir;${PLENK_PDFIUM_DEV_DIR}"
    "PLENK_PDF_SOURCE_DIR;pdf_source_dir;${CMAKE_SOURCE_DIR}/libs/pdf"
    "PLENK_FAKE_BIN;fake_bin;${CMAKE_SOURCE_DIR}/libs/agent/tests/fake/bin"
    "PLENK_MODELS_TESTS_DIR;models_tests_dir;${CMAKE_SOURCE_DIR}/libs/models/tests"
    "PLENK_LLAMA_DIR;llama_dir;${PLENK_LLAMA_DIR}")
  foreach(triple "plenk;PLENK_CLI_PATH;cli_path" "quorbel;PLENK_QUORBEL_PATH;quorbel_path"
                 "models-window-shot;PLENK_MODELS_WINDOW_SHOT;models_window_shot" "bench-spawn;PLENK_BENCH_SPAWN;bench_spawn")
    list(GET triple 0 tgt)
    list(GET triple 1 macro)
    list(GET triple 2 name)
    if(TARGET ${tgt})
      list(APPEND defs "${macro};${name};$<TARGET_FILE:${tgt}>")
    endif()
  endforeach()
  if(PLENK_NODE AND PLENK_MCP_CLIENT_DIR)
    list(APPEND defs "PLENK_NODE;node;${PLENK_NODE}" "PLENK_MCP_CLIENT_DIR;mcp_client_dir;${PLENK_MCP_CLIENT_DIR}")
  endif()
  set(header "// Written by CMake: the paths of this clone and its build, defined in plenk_build_paths.cpp.\n#pragma once\n\nnamespace plenk::build_paths {\n")
  set(macros "")
  set(source "// Written by CMake: the paths of this clone and its build.\n#include \"plenk_build_paths.hpp\"\n\nnamespace plenk::build_paths {\n")
  # `defs` is a flat list of triples: macro, name, path (a path holds no semicolon here).
  list(LENGTH defs count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 3)
    math(EXPR j "${i} + 1")
    math(EXPR k "${i} + 2")
    list(GET defs ${i} macro)
    list(GET defs ${j} name)
    list(GET defs ${k} path)
    string(APPEND header "extern const char* const ${name};\n")
    string(APPEND macros "#define ${macro} (::plenk::build_paths::${name})\n")
    string(APPEND source "extern const char* const ${name} = \"${path}\";\n")
  endforeach()
  string(APPEND header "}  // namespace plenk::build_paths\n\n${macros}")
  string(APPEND source "}  // namespace plenk::build_paths\n")
  file(GENERATE OUTPUT ${PLENK_GENERATED_DIR}/plenk_build_paths.hpp CONTENT "${header}")
  file(GENERATE OUTPUT ${PLENK_GENERATED_DIR}/plenk_build_paths.cpp CONTENT "${source}")
endfunction()
