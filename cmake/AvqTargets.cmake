# Warning and language settings of the project's own code.
set(AVQ_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers)

# Driver code: kernel habits (no exceptions, no RTTI).
function(avq_driver_code target)
  target_compile_options(${target} PRIVATE ${AVQ_WARNINGS} -fno-exceptions -fno-rtti
    -Wno-multichar -Wno-address-of-packed-member)
endfunction()

# km/, sim/, tools and tests: modern C++.
function(avq_host_code target)
  target_compile_options(${target} PRIVATE ${AVQ_WARNINGS} -Wno-multichar -Wno-address-of-packed-member)
endfunction()

# One GoogleTest binary per test folder: tests/<name>/*.cpp -> avq_test_<name>.
function(avq_test_folder dir)
  get_filename_component(name ${dir} NAME)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(avq_test_${name} ${srcs})
  avq_host_code(avq_test_${name})
  target_link_libraries(avq_test_${name} PRIVATE avq_test_support avqsim_world avqdrv km GTest::gmock_main)
  gtest_discover_tests(avq_test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
