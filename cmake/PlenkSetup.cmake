# Compiler settings shared by every target of the project.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_library(plenk_warnings INTERFACE)
target_compile_options(plenk_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow=local -Wno-missing-field-initializers)

if(PLENK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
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
  target_compile_definitions(${target} PRIVATE PLENK_VERSION="${PROJECT_VERSION}"
    PLENK_PDFIUM_DEV_DIR="${PLENK_PDFIUM_DEV_DIR}")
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
  plenk_test_definitions(${exe})
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  add_dependencies(${exe} plenk-fixtures)
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "PLENK_PDFIUM_DIR=${PLENK_PDFIUM_DEV_DIR}"
    # No program under test asks the network for updates (one value per property: the discovery splits lists).
    ENVIRONMENT_MODIFICATION "PLENK_NO_UPDATE_CHECK=set:1")
endfunction()

# Paths every test program may need.
function(plenk_test_definitions exe)
  target_compile_definitions(${exe} PRIVATE
    PLENK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    PLENK_BINARY_DIR="${CMAKE_BINARY_DIR}"
    PLENK_FIXTURES_DIR="${CMAKE_BINARY_DIR}/fixtures"
    PLENK_PDFIUM_DEV_DIR="${PLENK_PDFIUM_DEV_DIR}"
    PLENK_CLI_PATH="$<TARGET_FILE:plenk>")
endfunction()
