# The core library's sources, one a line; the main build and the fuzz build both read this list.
set(KAVRIN_CORE_SOURCES
  aot.cpp
  aot_writer.cpp
  arena_error.cpp
  crc32.cpp
  environment.cpp
  host_io.cpp
  pe.cpp
  sha1.cpp
  utf8.cpp
)
