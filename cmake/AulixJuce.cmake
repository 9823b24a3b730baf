# Compile definitions shared by every target that compiles JUCE modules.
set(AULIX_JUCE_DEFINITIONS
  JUCE_USE_CURL=0
  JUCE_WEB_BROWSER=0
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_VST3_CAN_REPLACE_VST2=0
  JUCE_DSP_USE_STATIC_FFTW=1
  JUCE_USE_FLAC=1
  JUCE_USE_OGGVORBIS=1
  JUCE_STRICT_REFCOUNTEDPOINTER=1
  JUCE_SILENCE_XCODE_15_LINKER_WARNING=1
)

# Links the codecs and FFTW that Debian's JUCE does not bundle, both statically.
function(aulix_link_system_libs target visibility)
  target_link_libraries(${target} ${visibility}
    aulix_codecs aulix_fftw3f Threads::Threads)
endfunction()

function(aulix_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()
