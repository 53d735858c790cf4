# Packs the board's application archive (cmake -P, called by the
# board-archive target).
#
#   -DSTAGE=DIR         folder the archive is staged in (emptied first)
#   -DARCHIVE=FILE      the .tar.gz to write
#   -DAPP=FILE          the device binary
#   -DALGO_LIB=FILE     the algorithm library
#   -DALGO_CFG=FILE     its configuration file
#   -DREADELF=TOOL      readelf for the target's ELF files
#   -DLIB_DIRS=a;b;...  where the target's shared libraries are found
#
# The board's base system is only known to carry the C library (with its
# loader and libm) and libasound; everything else the binaries need is
# collected into lib/ by following the NEEDED entries from the binaries
# down, so that a library one of our libraries starts to need comes along
# without anyone listing it. REQUIRES states the oldest C library that
# runs the archive: the highest GLIBC_ symbol version any file in it asks
# for.
cmake_minimum_required(VERSION 3.25)

foreach(v STAGE ARCHIVE APP ALGO_LIB ALGO_CFG READELF LIB_DIRS)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "pack_archive: ${v} not given")
  endif()
endforeach()

# The base system's own libraries: glibc's (the loader, libc, libm and the
# pieces older glibc split off) and ALSA's.
set(base_regex "^(ld-linux[^/]*|libc|libm|libpthread|libdl|librt|libutil|libresolv|libasound)\\.so(\\.[0-9]+)*$")

file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/lib)
file(COPY_FILE ${APP} ${STAGE}/kt800)
file(CHMOD ${STAGE}/kt800 PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
get_filename_component(algo_name ${ALGO_LIB} NAME)
file(COPY_FILE ${ALGO_LIB} ${STAGE}/lib/${algo_name})
get_filename_component(cfg_name ${ALGO_CFG} NAME)
file(COPY_FILE ${ALGO_CFG} ${STAGE}/${cfg_name})

function(needed_of file out)
  execute_process(COMMAND ${READELF} -d ${file} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pack_archive: ${READELF} -d ${file} failed")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" lines "${dyn}")
  set(names)
  foreach(l IN LISTS lines)
    string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" n "${l}")
    list(APPEND names ${n})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

set(queue ${STAGE}/kt800 ${STAGE}/lib/${algo_name})
set(have ${algo_name})
set(base)
while(queue)
  list(POP_FRONT queue file)
  needed_of(${file} names)
  foreach(n IN LISTS names)
    if(n MATCHES "${base_regex}")
      list(APPEND base ${n})
      continue()
    endif()
    if(n IN_LIST have)
      continue()
    endif()
    set(found)
    foreach(d IN LISTS LIB_DIRS)
      if(EXISTS ${d}/${n})
        set(found ${d}/${n})
        break()
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "pack_archive: ${n} (needed by ${file}) not found in ${LIB_DIRS}")
    endif()
    # The real file under the name the loader asks for.
    file(REAL_PATH ${found} real)
    file(COPY_FILE ${real} ${STAGE}/lib/${n})
    list(APPEND have ${n})
    list(APPEND queue ${STAGE}/lib/${n})
  endforeach()
endwhile()

# The oldest C library that runs every file of the archive.
file(GLOB elves ${STAGE}/kt800 ${STAGE}/lib/*)
set(newest "2.0")
foreach(f IN LISTS elves)
  execute_process(COMMAND ${READELF} -V -W ${f} OUTPUT_VARIABLE ver RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pack_archive: ${READELF} -V ${f} failed")
  endif()
  # Only the versions the file needs (its .gnu.version_r), not those a
  # library itself defines.
  string(FIND "${ver}" "Version needs section" at)
  if(at LESS 0)
    continue()
  endif()
  string(SUBSTRING "${ver}" ${at} -1 needs)
  string(REGEX MATCHALL "Name: GLIBC_[0-9]+(\\.[0-9]+)+" tags "${needs}")
  foreach(t IN LISTS tags)
    string(REGEX REPLACE "Name: GLIBC_" "" v "${t}")
    if(v VERSION_GREATER newest)
      set(newest ${v})
    endif()
  endforeach()
endforeach()

list(SORT have)
string(JOIN " " carried ${have})
list(REMOVE_DUPLICATES base)
list(SORT base)
string(JOIN " " base ${base})
file(WRITE ${STAGE}/REQUIRES
  "# What the board's base system must provide for this archive.\n"
  "glibc ${newest}\n"
  "base ${base}\n"
  "carried ${carried}\n")

get_filename_component(archive_dir ${ARCHIVE} DIRECTORY)
file(MAKE_DIRECTORY ${archive_dir})
file(GLOB entries RELATIVE ${STAGE} ${STAGE}/*)
list(SORT entries)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${ARCHIVE} -- ${entries}
                WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pack_archive: writing ${ARCHIVE} failed")
endif()
message(STATUS "board archive: glibc ${newest}, carries ${carried}")
