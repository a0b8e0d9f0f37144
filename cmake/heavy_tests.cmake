# Read by CTest after the list of discovered tests of the end-to-end and the patch-tool binaries
# (TEST_INCLUDE_FILES): properties of some tests by name.
#
# The power-cut tests run one update after another on the same appliance, each cut at another
# point, and keep the machine busy on their own. No two of them run at once; the other tests
# fill the other slots.
#
# The longest tests start first (a fresh build has no timings of earlier runs): started last,
# one of them would run alone at the end while the other slots stand idle. The costs are
# rough seconds of a Release run.
foreach(test IN LISTS orva_e2e_tests_TESTS orva_patch_tool_tests_TESTS)
  if(test MATCHES "^PowerCut")
    set_tests_properties("${test}" PROPERTIES RESOURCE_LOCK orva_power_cuts)
  endif()
  if(test MATCHES "^(SyscallPowerCut\\.|PatchTools\\.GeneratedPatchSurvivesAPowerCut|VmSimulate\\.|VmBootSet\\.|VmBootCheck\\.)")
    set_tests_properties("${test}" PROPERTIES COST 120)
  elseif(test MATCHES "^(PortableUpdater\\.|PatchTools\\.(PatchWrittenFromTheFormatPage|InfoWarnsOfAnArchive|SimulatePreflightIsInfo)|PowerCutRun\\.EveryKillPoint|HostileInput\\.NothingPlanted|Simulate\\.(UpgradePathMatrix|AnAppliancesRoot|SystemCallMatrix|FailedVerification))")
    set_tests_properties("${test}" PROPERTIES COST 30)
  endif()
endforeach()
