# kavrin_library(<target> FOLDER <folder> [HEADERS <header>...] SOURCES <file>...): a static
# library of the listed sources (relative to the calling folder). Its public include directory
# holds nothing but a link named <folder> (core, runtime/text, ...) to the source folder, and one
# for each of the HEADERS (paths from the project root) it takes from a folder it cannot link, so
# a library reaches the headers of the libraries it links and no others: `#include "recomp/..."`
# does not compile in the runtime.
function(kavrin_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FOLDER" "HEADERS;SOURCES")
  if(NOT arg_FOLDER OR NOT arg_SOURCES)
    message(FATAL_ERROR "kavrin_library(${target}): FOLDER and SOURCES are needed")
  endif()
  add_library(${target} STATIC ${arg_SOURCES})
  set(include_root ${PROJECT_BINARY_DIR}/include/${target})
  foreach(path ${arg_FOLDER} ${arg_HEADERS})
    get_filename_component(link_parent ${include_root}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${link_parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${path} ${include_root}/${path} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${include_root})
endfunction()

# kavrin_listed(<file>...): sources built outside any C or C++ target (the guest programs), for
# the check that every source is built.
function(kavrin_listed)
  set_property(GLOBAL APPEND PROPERTY KAVRIN_LISTED_SOURCES ${ARGN})
endfunction()

# kavrin_write_listed_sources(<dir> <out> [<left out>...]): writes every C and C++ source of every
# target below <dir>, those given to kavrin_listed and the ones left out on purpose to <out>, one
# path relative to the project a line.
function(kavrin_write_listed_sources dir out)
  set(found)
  set(dirs ${dir})
  while(dirs)
    list(POP_FRONT dirs d)
    get_property(subdirs DIRECTORY ${d} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${d} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY")
        continue()
      endif()
      get_target_property(srcs ${t} SOURCES)
      get_target_property(src_dir ${t} SOURCE_DIR)
      foreach(s ${srcs})
        if(s MATCHES "\\.(c|cpp)$")
          get_filename_component(s ${s} ABSOLUTE BASE_DIR ${src_dir})
          list(APPEND found ${s})
        endif()
      endforeach()
    endforeach()
  endwhile()
  get_property(listed GLOBAL PROPERTY KAVRIN_LISTED_SOURCES)
  foreach(s ${listed} ${ARGN})
    get_filename_component(s ${s} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
    list(APPEND found ${s})
  endforeach()
  set(relative)
  foreach(s ${found})
    file(RELATIVE_PATH r ${PROJECT_SOURCE_DIR} ${s})
    list(APPEND relative ${r})
  endforeach()
  list(REMOVE_DUPLICATES relative)
  list(SORT relative)
  list(JOIN relative "\n" text)
  file(WRITE ${out} "${text}\n")
endfunction()
