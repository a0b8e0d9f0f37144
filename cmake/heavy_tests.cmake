# Read by CTest after the list of discovered end-to-end tests (TEST_INCLUDE_FILES): the
# power-cut tests run one update after another on the same appliance, each cut at another
# point, and keep the machine busy on their own. No two of them run at once; the other tests
# fill the other slots.
foreach(test IN LISTS orva_e2e_tests_TESTS)
  if(test MATCHES "^PowerCut")
    set_tests_properties("${test}" PROPERTIES RESOURCE_LOCK orva_power_cuts)
  endif()
endforeach()
