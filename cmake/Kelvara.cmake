# kelvara_test_executable(<target>)
#
# Settings of every test executable. Under the sanitizers the test's own
# unit is built without optimisation: optimising gtest bodies and fakes took
# well over a minute of CPU per file there, and the code under test still
# comes optimised from its library.
function(kelvara_test_executable exe)
  if(KELVARA_SANITIZE OR KELVARA_TSAN)
    target_compile_options(${exe} PRIVATE -O0)
  endif()
  set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endfunction()

# kelvara_component(<name> [DEPS targets...])
#
# Declares the component in the current folder: a static library of its
# *.cpp files (tests, benchmarks and fuzz targets excluded), one test
# executable per *_test.cpp, one benchmark per *_bench.cpp and one fuzz
# target per *_fuzz.cpp. Sources are globbed so that adding a file needs no
# edit here.
function(kelvara_component name)
  cmake_parse_arguments(KC "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_(test|bench|fuzz)\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  set(target kelvara_${name})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${KC_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${KC_DEPS})
  endif()

  if(KELVARA_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    foreach(test ${tests})
      get_filename_component(stem ${test} NAME_WE)
      set(exe ${name}_${stem})
      add_executable(${exe} ${test})
      target_link_libraries(${exe} PRIVATE ${target} GTest::gmock_main)
      kelvara_test_executable(${exe})
      add_test(NAME ${exe} COMMAND ${exe} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
      set_tests_properties(${exe} PROPERTIES LABELS ${name}
        ENVIRONMENT "KELVARA_SOURCE_DIR=${PROJECT_SOURCE_DIR};KELVARA_BINARY_DIR=${CMAKE_BINARY_DIR}")
    endforeach()
  endif()

  if(KELVARA_BENCH)
    file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
    foreach(bench ${benches})
      get_filename_component(stem ${bench} NAME_WE)
      add_executable(${name}_${stem} ${bench})
      target_link_libraries(${name}_${stem} PRIVATE ${target} benchmark::benchmark_main)
      set_target_properties(${name}_${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
    endforeach()
  endif()

  if(KELVARA_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
    foreach(fuzzer ${fuzzers})
      get_filename_component(stem ${fuzzer} NAME_WE)
      add_executable(${name}_${stem} ${fuzzer})
      target_compile_options(${name}_${stem} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_options(${name}_${stem} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_libraries(${name}_${stem} PRIVATE ${target})
      set_target_properties(${name}_${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    endforeach()
  endif()
endfunction()

# Adds every component folder, shallow folders first so that a component's
# dependencies (declared by target name) may live anywhere.
function(kelvara_add_components lists)
  foreach(list ${lists})
    get_filename_component(dir ${list} DIRECTORY)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${dir})
    add_subdirectory(${dir} ${CMAKE_BINARY_DIR}/src/${rel})
  endforeach()
endfunction()
