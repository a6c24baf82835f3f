# GoogleTest is built from Debian's source package with the project's flags
# (16-bit wchar_t), so its wide-string support is switched off.
include(GoogleTest)
set(AVQ_GTEST_SRC /usr/src/googletest CACHE PATH "GoogleTest source tree")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_compile_definitions(GTEST_HAS_STD_WSTRING=0)
add_subdirectory(${AVQ_GTEST_SRC} ${CMAKE_BINARY_DIR}/_gtest EXCLUDE_FROM_ALL)
if(NOT TARGET GTest::gmock_main)
  add_library(GTest::gmock_main ALIAS gmock_main)
endif()
if(NOT TARGET GTest::gmock)
  add_library(GTest::gmock ALIAS gmock)
endif()
