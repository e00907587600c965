# The runtime core's sources, one a line (main.cpp is the program's own; text/ and win32/ are
# libraries of their own).
set(KAVRIN_RUNTIME_SOURCES
  adxm.cpp
  arena.cpp
  binding.cpp
  entry_run.cpp
  error.cpp
  exit_report.cpp
  fault_report.cpp
  heap.cpp
  host_frame.cpp
  host_math.cpp
  imports.cpp
  loader.cpp
  options.cpp
  perf.cpp
  runtime.cpp
  services.cpp
  settings.cpp
  threads.cpp
  write_watch.cpp
)
