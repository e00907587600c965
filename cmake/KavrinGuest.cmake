# Builds real PE32 test programs with the mingw-w64 i686 cross compiler. Nothing built here is
# committed; tests find the programs under ${KAVRIN_GUEST_DIR}.
set(KAVRIN_MINGW_CC i686-w64-mingw32-gcc)
set(KAVRIN_GUEST_FLAGS -O2 -s -D__USE_MINGW_ANSI_STDIO=0 -Wl,--no-insert-timestamp)

# kavrin_guest_program(NAME <name> SOURCES <c files> [MODE crt|nostdlib] [LIBS <-l...>]
#                      [EXTRA_FLAGS <flags>])
# crt: our own console start-up (__getmainargs, _initterm, main, exit) over msvcrt.
# nostdlib: no C runtime; the program defines `void __stdcall entry(void)`.
function(kavrin_guest_program)
  cmake_parse_arguments(G "" "NAME;MODE" "SOURCES;LIBS;EXTRA_FLAGS;DEPENDS" ${ARGN})
  list(TRANSFORM G_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE listed)
  kavrin_listed(${listed} ${KAVRIN_GUEST_STARTUP_DIR}/crt0.c)
  if(NOT KAVRIN_GUEST_PROGRAMS)
    return()
  endif()
  if(NOT G_MODE)
    set(G_MODE crt)
  endif()
  set(out ${KAVRIN_GUEST_DIR}/${G_NAME}.exe)
  set(srcs)
  foreach(s ${G_SOURCES})
    list(APPEND srcs ${CMAKE_CURRENT_SOURCE_DIR}/${s})
  endforeach()
  if(G_MODE STREQUAL "crt")
    set(mode_flags -nostartfiles -e _start ${KAVRIN_GUEST_STARTUP_DIR}/crt0.c -lmsvcrt -lkernel32)
  elseif(G_MODE STREQUAL "nostdlib")
    set(mode_flags -nostdlib -e _entry@0 -lkernel32)
  else()
    message(FATAL_ERROR "unknown guest MODE ${G_MODE}")
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KAVRIN_GUEST_DIR}
    COMMAND ${KAVRIN_MINGW_CC} ${KAVRIN_GUEST_FLAGS} ${G_EXTRA_FLAGS} -o ${out} ${srcs} ${mode_flags} ${G_LIBS}
    DEPENDS ${srcs} ${KAVRIN_GUEST_STARTUP_DIR}/crt0.c ${G_DEPENDS}
    COMMENT "Building guest program ${G_NAME}.exe"
    VERBATIM)
  add_custom_target(guest_${G_NAME} ALL DEPENDS ${out})
  # The compile corpus rebuilds every program with other flags: one line each, the name then the
  # arguments after the common flags.
  list(JOIN G_EXTRA_FLAGS " " extra)
  list(JOIN srcs " " src_line)
  list(JOIN mode_flags " " mode_line)
  list(JOIN G_LIBS " " libs_line)
  set_property(GLOBAL APPEND PROPERTY KAVRIN_GUEST_CORPUS
    "${G_NAME} ${extra} -o {out} ${src_line} ${mode_line} ${libs_line}")
endfunction()
