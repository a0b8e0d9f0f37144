# Reading the layer table (cmake/layers.txt), shared by the build (cmake/orva.cmake gives each
# target the include tree of its layer) and by the check (cmake/check_layers.cmake).
#
# orva_read_layers(TABLE) sets, in the caller's scope: layers_folders (every folder of the
# table), uses_<folder> (the folders on its line), reach_<folder> (what it may use, directly or
# through the folders it uses), layers_test_platform and reach_tests (the "[tests]" line and
# what it reaches), layers_test_only (the "[test-only]" line: folders whose code never ships),
# layers_tops (the top folders of the tree the table covers: lib, updater, tests, ...). It fails
# on a folder named twice, an unknown folder, a cycle, and a folder that ships but may use one
# that never does.
# orva_layer_allowed(OUT FOLDER KIND) lists what code of FOLDER may use: the folder itself and
# what it reaches, and the test platform too when KIND is "tests".
# orva_layer_owner(OUT PATH) names the folder (or file) of the table that holds PATH (relative
# to the tree): the longest one that is PATH or a prefix of it ending at a slash; empty if none.

macro(orva_read_layers table)
  set(layers_folders "")
  set(layers_test_platform "")
  set(layers_test_only "")
  file(STRINGS "${table}" _layers_lines)
  foreach(_layers_line IN LISTS _layers_lines)
    string(REGEX REPLACE "#.*" "" _layers_line "${_layers_line}")
    string(STRIP "${_layers_line}" _layers_line)
    if(_layers_line STREQUAL "")
      continue()
    endif()
    string(REGEX REPLACE "[ \t]+" ";" _layers_words "${_layers_line}")
    list(POP_FRONT _layers_words _layers_folder)
    if(_layers_folder STREQUAL "[tests]")
      set(layers_test_platform ${_layers_words})
      continue()
    elseif(_layers_folder STREQUAL "[test-only]")
      set(layers_test_only ${_layers_words})
      continue()
    endif()
    if(_layers_folder IN_LIST layers_folders)
      message(FATAL_ERROR "layers: ${_layers_folder} is named twice in ${table}")
    endif()
    list(APPEND layers_folders ${_layers_folder})
    set(uses_${_layers_folder} ${_layers_words})
  endforeach()

  foreach(_layers_folder IN LISTS layers_folders layers_test_platform)
    foreach(_layers_used IN LISTS uses_${_layers_folder} layers_test_platform)
      if(NOT _layers_used IN_LIST layers_folders)
        message(FATAL_ERROR "layers: ${_layers_used} (used by ${_layers_folder}) has no line in ${table}")
      endif()
    endforeach()
  endforeach()

  # A folder that reaches itself is part of a cycle.
  foreach(_layers_folder IN LISTS layers_folders)
    _orva_layers_reach(reach_${_layers_folder} ${uses_${_layers_folder}})
    if(_layers_folder IN_LIST reach_${_layers_folder})
      message(FATAL_ERROR "layers: ${_layers_folder} can reach itself: the table has a cycle")
    endif()
  endforeach()
  _orva_layers_reach(reach_tests ${layers_test_platform})

  # What ships never uses what does not.
  foreach(_layers_folder IN LISTS layers_folders)
    _orva_layers_test_only(_layers_never "${_layers_folder}")
    if(_layers_never)
      continue()
    endif()
    foreach(_layers_used IN LISTS reach_${_layers_folder})
      _orva_layers_test_only(_layers_never "${_layers_used}")
      if(_layers_never)
        message(FATAL_ERROR "layers: ${_layers_folder} ships, but ${table} lets it use "
                            "${_layers_used}, which never ships")
      endif()
    endforeach()
  endforeach()

  set(layers_tops "")
  foreach(_layers_folder IN LISTS layers_folders)
    string(REGEX REPLACE "/.*" "" _layers_top "${_layers_folder}")
    list(APPEND layers_tops ${_layers_top})
  endforeach()
  list(REMOVE_DUPLICATES layers_tops)
endmacro()

# Whether FOLDER lies under a folder of the "[test-only]" line.
function(_orva_layers_test_only out folder)
  set(result FALSE)
  foreach(top IN LISTS layers_test_only)
    string(FIND "${folder}/" "${top}/" at)
    if(at EQUAL 0)
      set(result TRUE)
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(_orva_layers_reach out)
  set(result "")
  set(todo ${ARGN})
  while(todo)
    list(POP_FRONT todo folder)
    if(NOT folder IN_LIST result)
      list(APPEND result ${folder})
      list(APPEND todo ${uses_${folder}})
    endif()
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(orva_layer_allowed out folder kind)
  set(allowed ${folder} ${reach_${folder}})
  if(kind STREQUAL "tests")
    list(APPEND allowed ${reach_tests})
  endif()
  set(${out} ${allowed} PARENT_SCOPE)
endfunction()

function(orva_layer_owner out path)
  set(best "")
  set(best_length 0)
  foreach(folder IN LISTS layers_folders)
    string(LENGTH "${folder}" length)
    if(length GREATER best_length)
      string(FIND "${path}/" "${folder}/" at)
      if(at EQUAL 0)
        set(best ${folder})
        set(best_length ${length})
      endif()
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()
