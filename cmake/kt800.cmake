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

# A device folder as a link unit: the static library kt800_<name> of its
# sources, linked to the folders it calls (USES, by folder name; "board" is
# the board port, whose binding the program chooses) and to the system
# libraries it calls (LIBS).
#
# Its link check, built in every build but the fuzzing one, links the
# folder's objects alone into a shared object with --no-undefined against
# exactly those: every other folder it names as a shared object of that
# folder's own objects (so nothing comes in through a third folder), the
# board port as the device binding. A call into a folder the list does not
# name fails the build.
function(kt800_device_folder name)
  cmake_parse_arguments(F "" "" "SOURCES;USES;LIBS" ${ARGN})
  set(lib kt800_${name})
  add_library(${lib} STATIC ${F_SOURCES})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
  kt800_device_code(${lib})
  set(uses)
  set(check_uses)
  foreach(u IN LISTS F_USES)
    if(u STREQUAL "board")
      list(APPEND uses kt800_board)
      list(APPEND check_uses kt800_board_linux)
    else()
      list(APPEND uses kt800_${u})
      list(APPEND check_uses kt800_${u}_symbols)
    endif()
  endforeach()
  target_link_libraries(${lib} PUBLIC ${uses} ${F_LIBS})
  if(KT800_FUZZ)
    return()
  endif()
  # What the folder defines, for the other folders' checks.
  add_library(${lib}_symbols SHARED EXCLUDE_FROM_ALL $<TARGET_OBJECTS:${lib}>)
  set_target_properties(${lib}_symbols PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/link-check)
  add_library(${lib}_link_check SHARED $<TARGET_OBJECTS:${lib}>)
  set_target_properties(${lib}_link_check PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/link-check)
  target_link_libraries(${lib}_link_check PRIVATE ${check_uses} ${F_LIBS})
  target_link_options(${lib}_link_check PRIVATE "LINKER:--no-undefined")
  kt800_sanitize(${lib}_link_check)
endfunction()
