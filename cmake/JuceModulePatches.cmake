# Some of JUCE's modules are compiled from patched copies of Debian's modules in the build tree
# (the system's files stay untouched): each patch in cmake/patches/ mends faults that cannot be
# worked around from the plug-in (see the patch's header). Configuring fails when a patch no
# longer applies, e.g. after a JUCE update.
find_program(AULIX_PATCH_EXECUTABLE patch REQUIRED)

set(AULIX_PATCHED_JUCE_DIR ${CMAKE_BINARY_DIR}/juce-patched)

# Copies JUCE's <module> to ${AULIX_PATCHED_JUCE_DIR}/<module> with cmake/patches/<patch>
# applied, and makes <target> (JUCE's target for the module or one of its parts) compile
# <source> (relative to the module's folder) from the copy instead of the system's.
function(aulix_patch_juce_module module patch target source)
  set(patch_file ${CMAKE_SOURCE_DIR}/cmake/patches/${patch})
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${patch_file})

  # Patched afresh in a staging folder on every configure; the copy that the build compiles is
  # rewritten only when its content changes, so an unchanged patch rebuilds nothing.
  set(staging ${CMAKE_BINARY_DIR}/juce-patch-staging)
  file(REMOVE_RECURSE ${staging})
  file(COPY ${JUCE_MODULES_DIR}/${module} DESTINATION ${staging})
  execute_process(
    COMMAND ${AULIX_PATCH_EXECUTABLE} -p1 --forward --batch --no-backup-if-mismatch -d ${staging} -i ${patch_file}
    RESULT_VARIABLE patch_result
    OUTPUT_VARIABLE patch_output
    ERROR_VARIABLE patch_output)
  if(NOT patch_result EQUAL 0)
    message(FATAL_ERROR "cmake/patches/${patch} does not apply to ${JUCE_MODULES_DIR}/${module}:\n${patch_output}")
  endif()
  file(GLOB_RECURSE staged RELATIVE ${staging} ${staging}/*)
  foreach(f ${staged})
    configure_file(${staging}/${f} ${AULIX_PATCHED_JUCE_DIR}/${f} COPYONLY)
  endforeach()
  file(REMOVE_RECURSE ${staging})

  get_target_property(sources ${target} INTERFACE_SOURCES)
  set(original ${JUCE_MODULES_DIR}/${module}/${source})
  list(FIND sources ${original} original_index)
  if(original_index EQUAL -1)
    message(FATAL_ERROR "JUCE's target ${target} no longer compiles ${original}: review cmake/JuceModulePatches.cmake")
  endif()
  list(REMOVE_AT sources ${original_index})
  list(APPEND sources ${AULIX_PATCHED_JUCE_DIR}/${module}/${source})
  set_target_properties(${target} PROPERTIES INTERFACE_SOURCES "${sources}")
endfunction()

# The VST3 wrapper target compiles the client's VST3 source from the patched copy.
aulix_patch_juce_module(juce_audio_plugin_client juce-vst3-client.patch
                        juce_audio_plugin_client_VST3 juce_audio_plugin_client_VST3.cpp)
# Every target that links juce_gui_basics (plug-in, tests, tools) compiles the patched copy: the
# module's source is an interface source of JUCE's target, added to each of them.
aulix_patch_juce_module(juce_gui_basics juce-gui-basics.patch
                       juce_gui_basics juce_gui_basics.cpp)

# The patched client's own headers, included as <juce_audio_plugin_client/...>, must come from
# the copy as well: called for the plug-in's VST3 target.
function(aulix_use_patched_vst3_client target)
  target_include_directories(${target} BEFORE PRIVATE ${AULIX_PATCHED_JUCE_DIR})
endfunction()
