include(GoogleTest)

# tolvar_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One gtest binary; every test case becomes its own ctest test.
function(tolvar_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set(properties TIMEOUT 300)
  # A folder whose code runs on several threads sets TOLVAR_TEST_LABELS to
  # "concurrent": scripts/test runs those tests again under ThreadSanitizer.
  list(APPEND T_LABELS ${TOLVAR_TEST_LABELS})
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
