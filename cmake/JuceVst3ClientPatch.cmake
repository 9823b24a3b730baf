# JUCE's VST3 plug-in client is compiled from a patched copy of Debian's module in the build
# tree (the system's files stay untouched): cmake/patches/juce-vst3-client.patch mends faults
# that cannot be worked around from the plug-in (see the patch's header). Configuring fails
# when the patch no longer applies, e.g. after a JUCE update.
find_program(AULIX_PATCH_EXECUTABLE patch REQUIRED)

set(AULIX_VST3_CLIENT_PATCH ${CMAKE_SOURCE_DIR}/cmake/patches/juce-vst3-client.patch)
set(AULIX_PATCHED_JUCE_DIR ${CMAKE_BINARY_DIR}/juce-patched)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${AULIX_VST3_CLIENT_PATCH})

# Patched afresh in a staging folder on every configure; the copy that the build compiles is
# rewritten only when its content changes, so an unchanged patch rebuilds nothing.
set(staging ${CMAKE_BINARY_DIR}/juce-patch-staging)
file(REMOVE_RECURSE ${staging})
file(COPY ${JUCE_MODULES_DIR}/juce_audio_plugin_client DESTINATION ${staging})
execute_process(
  COMMAND ${AULIX_PATCH_EXECUTABLE} -p1 --forward --batch --no-backup-if-mismatch -d ${staging} -i ${AULIX_VST3_CLIENT_PATCH}
  RESULT_VARIABLE patch_result
  OUTPUT_VARIABLE patch_output
  ERROR_VARIABLE patch_output)
if(NOT patch_result EQUAL 0)
  message(FATAL_ERROR "cmake/patches/juce-vst3-client.patch does not apply to ${JUCE_MODULES_DIR}/juce_audio_plugin_client:\n${patch_output}")
endif()
file(GLOB_RECURSE staged RELATIVE ${staging} ${staging}/*)
foreach(f ${staged})
  configure_file(${staging}/${f} ${AULIX_PATCHED_JUCE_DIR}/${f} COPYONLY)
endforeach()
file(REMOVE_RECURSE ${staging})

# The VST3 wrapper target compiles the client's VST3 source from the patched copy.
get_target_property(vst3_client_sources juce_audio_plugin_client_VST3 INTERFACE_SOURCES)
set(original ${JUCE_MODULES_DIR}/juce_audio_plugin_client/juce_audio_plugin_client_VST3.cpp)
list(FIND vst3_client_sources ${original} original_index)
if(original_index EQUAL -1)
  message(FATAL_ERROR "JUCE's VST3 client target no longer compiles ${original}: review cmake/JuceVst3ClientPatch.cmake")
endif()
list(REMOVE_AT vst3_client_sources ${original_index})
list(APPEND vst3_client_sources ${AULIX_PATCHED_JUCE_DIR}/juce_audio_plugin_client/juce_audio_plugin_client_VST3.cpp)
set_target_properties(juce_audio_plugin_client_VST3 PROPERTIES INTERFACE_SOURCES "${vst3_client_sources}")

# The patched module's own headers, included as <juce_audio_plugin_client/...>, must come from
# the copy as well: called for the plug-in's VST3 target.
function(aulix_use_patched_vst3_client target)
  target_include_directories(${target} BEFORE PRIVATE ${AULIX_PATCHED_JUCE_DIR})
endfunction()
