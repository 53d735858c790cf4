# Compile settings shared by every target of the project.

# Our own code builds with warnings as errors; third-party headers come in as
# system headers and are left alone.
function(kt800_warnings tgt)
  target_compile_options(${tgt} PRIVATE -Wall -Wextra -Werror)
endfunction()

function(kt800_sanitize tgt)
  if(KT800_FUZZ)
    target_compile_options(${tgt} PRIVATE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    target_link_options(${tgt} PRIVATE -fsanitize=address,undefined)
  elseif(KT800_SANITIZE)
    target_compile_options(${tgt} PRIVATE -fsanitize=${KT800_SANITIZE} -fno-omit-frame-pointer
                                          -fno-sanitize-recover=all)
    target_link_options(${tgt} PRIVATE -fsanitize=${KT800_SANITIZE})
  endif()
endfunction()

# Device code: no exceptions, no RTTI.
function(kt800_device_code tgt)
  kt800_warnings(${tgt})
  kt800_sanitize(${tgt})
  target_compile_options(${tgt} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
endfunction()

# Host tools, tests and the simulated board: ordinary C++.
function(kt800_host_code tgt)
  kt800_warnings(${tgt})
  kt800_sanitize(${tgt})
endfunction()

# Code that ALSA's own tools (aplay, arecord) load into an uninstrumented
# process: warnings, but never sanitizers.
function(kt800_plain_code tgt)
  kt800_warnings(${tgt})
endfunction()

# The symbols a library loaded into the application may use, and nothing else.
function(kt800_exports tgt)
  set(list ${PROJECT_SOURCE_DIR}/app/kt800.exports)
  target_link_options(${tgt} PRIVATE "LINKER:--dynamic-list=${list}")
  set_property(TARGET ${tgt} APPEND PROPERTY LINK_DEPENDS ${list})
endfunction()
