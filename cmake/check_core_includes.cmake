# cmake -DDIR=<folder> [-DEXCEPT=<file names>] -P check_core_includes.cmake: fails naming every C
# or C++ file directly in DIR (not its subfolders) that includes a header of the Windows layer
# (runtime/win32/). The runtime core runs the guest; the Windows layer builds on it, never the
# other way round.
cmake_minimum_required(VERSION 3.25)
file(GLOB files ${DIR}/*.h ${DIR}/*.cpp ${DIR}/*.c)
set(offenders)
foreach(f ${files})
  get_filename_component(name ${f} NAME)
  if(name IN_LIST EXCEPT)
    continue()
  endif()
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]runtime/win32/")
  foreach(line ${lines})
    string(STRIP "${line}" line)
    list(APPEND offenders "${f}: ${line}")
  endforeach()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " text)
  message(FATAL_ERROR "the runtime core includes a Windows-layer header:\n  ${text}")
endif()
