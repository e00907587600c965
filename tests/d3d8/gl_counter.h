// GL entry points that count their calls: a procedure lookup handing out counting wrappers
// around a real one, and a table of counting stubs that call nothing.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "d3d8/gles3.h"

namespace kavrin::d3d8::test {

struct GlCalls {
  static inline uint64_t total = 0;
  static inline bool logging = true;
  static inline std::vector<std::string> names;  // in call order, while logging
  // Overrides of driver answers; 0 keeps the driver's.
  static inline int32_t max_texture_size = 0;
  static inline int32_t max_renderbuffer_size = 0;
  static inline bool fail_compiles = false;  // every compile status reads 0
  // With `record_args`, each call also as "name(a,b,...)": numbers in decimal, pointers as "p".
  static inline bool record_args = false;
  static inline std::vector<std::string> with_args;
  // Calls made on another thread than `context_thread` (when set) count here and reach no driver.
  static inline std::thread::id context_thread{};
  static inline uint64_t off_thread = 0;

  static void clear() {
    total = 0;
    names.clear();
    with_args.clear();
  }
  static size_t count(const std::string& name);
};

// Resolves through `real` and answers counting wrappers.
void set_counted_lookup_target(GlProcLookup real);
void* counting_lookup(const char* name);

// Every entry counts and does nothing; shaders compile and link, uniforms all have locations.
GlFunctions counting_stubs();

}  // namespace kavrin::d3d8::test
