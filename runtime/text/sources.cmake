# The C runtime text engines' sources, one a line; the main build and the fuzz build both read this list.
set(KAVRIN_TEXT_SOURCES
  format.cpp
  guest_view.cpp
  scan.cpp
)
