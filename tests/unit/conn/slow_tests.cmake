# Run by ctest after the discovered cases of conn_timeout_tests are defined.
foreach(t IN LISTS conn_timeout_tests_TESTS)
  set_tests_properties("${t}" PROPERTIES LABELS slow TIMEOUT 60)
endforeach()
