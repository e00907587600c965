/*
 * Gives each listed GL function its own wrapper type, whose static slot holds a name and a real
 * pointer, so a bare function pointer can log its call and forward it. Resolving a name through
 * counting_lookup fills that slot from the current target, so set_counted_lookup_target has to run
 * first. The counting_stubs table uses the same slots with no real function behind them. Because
 * slots are shared across the process, building the stubs also stops earlier wrappers from
 * forwarding until their names are resolved again.
 */
#include "tests/d3d8/gl_counter.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

namespace kavrin::d3d8::test {
namespace {

GlProcLookup g_real = nullptr;

void note(const char* name) {
  ++GlCalls::total;
  if (GlCalls::logging) GlCalls::names.emplace_back(name);
}

template <typename T>
void append_arg(std::string& out, T value) {
  // Pointers are tested first and written as a letter, so the recorded text stays the same from
  // run to run although addresses differ.
  if constexpr (std::is_pointer_v<T>)
    out += 'p';
  else if constexpr (std::is_floating_point_v<T>)
    out += std::to_string(double(value));
  else
    out += std::to_string(int64_t(value));
}

template <typename... A>
void note_args(const char* name, A... args) {
  if (!GlCalls::logging || !GlCalls::record_args) return;
  std::string s = std::string(name) + "(";
  // The first argument gets no comma, so arguments 34962 and 96 come out as (34962,96).
  bool first = true;
  ((s += first ? "" : ",", first = false, append_arg(s, args)), ...);
  GlCalls::with_args.push_back(s + ")");
}

bool off_context_thread() {
  // A default thread id means that no context thread was set, and then a call from any thread
  // passes.
  if (GlCalls::context_thread == std::thread::id{} || std::this_thread::get_id() == GlCalls::context_thread)
    return false;
  ++GlCalls::off_thread;
  return true;
}

template <auto Member, typename Fn>
struct Counted;

template <auto Member, typename R, typename... A>
struct Counted<Member, R (*)(A...)> {
  static inline R (*real)(A...) = nullptr;
  static inline const char* name = "";
  static R call(A... args) {
    // Leaves before note, so a diverted call appears in off_thread but not in total or names.
    if (off_context_thread()) return R();
    note(name);
    note_args(name, args...);
    if constexpr (std::is_void_v<R>) {
      if (real) real(args...);
    } else {
      return real ? real(args...) : R{};
    }
  }
};

template <auto Member>
using CountedOf = Counted<Member, std::remove_cvref_t<decltype(std::declval<GlFunctions&>().*Member)>>;

// The driver answers the tests override.
void get_integer(gl::GLenum pname, gl::GLint* value) {
  CountedOf<&GlFunctions::glGetIntegerv>::call(pname, value);
  // The driver is still asked, so the call is logged, and its answer is then replaced.
  if (pname == gl::kMaxTextureSize && GlCalls::max_texture_size) *value = GlCalls::max_texture_size;
  if (pname == 0x84E8 && GlCalls::max_renderbuffer_size) *value = GlCalls::max_renderbuffer_size;
}

void get_shader(gl::GLuint shader, gl::GLenum pname, gl::GLint* value) {
  CountedOf<&GlFunctions::glGetShaderiv>::call(shader, pname, value);
  if (pname == gl::kCompileStatus && GlCalls::fail_compiles) *value = 0;
}

template <auto Member>
void* hand_out(const char* name, void* replacement = nullptr) {
  using C = CountedOf<Member>;
  C::name = name;
  C::real = reinterpret_cast<decltype(C::real)>(g_real ? g_real(name) : nullptr);
  // A function the driver lacks stays null, even with a replacement, so the caller sees it as
  // absent.
  if (!C::real) return nullptr;
  return replacement ? replacement : reinterpret_cast<void*>(&C::call);
}

}  // namespace

size_t GlCalls::count(const std::string& name) { return size_t(std::count(names.begin(), names.end(), name)); }

void set_counted_lookup_target(GlProcLookup real) { g_real = real; }

void* counting_lookup(const char* name) {
  std::string_view n = name;
  // These two names must be matched before the list below, or the plain wrapper would be returned
  // and the overrides lost.
  if (n == "glGetIntegerv") return hand_out<&GlFunctions::glGetIntegerv>(name, reinterpret_cast<void*>(get_integer));
  if (n == "glGetShaderiv") return hand_out<&GlFunctions::glGetShaderiv>(name, reinterpret_cast<void*>(get_shader));
#define KAVRIN_COUNTED(fn, ret, params, optional) \
  if (n == #fn) return hand_out<&GlFunctions::fn>(name);
  KAVRIN_GL_FUNCTIONS(KAVRIN_COUNTED)
#undef KAVRIN_COUNTED
  return g_real ? g_real(name) : nullptr;
}

GlFunctions counting_stubs() {
  GlFunctions gl;
#define KAVRIN_STUB(fn, ret, params, optional)      \
  {                                                 \
    using C = CountedOf<&GlFunctions::fn>;          \
    C::name = #fn;                                  \
    C::real = nullptr;                              \
    gl.fn = optional ? nullptr : &C::call;          \
  }
  KAVRIN_GL_FUNCTIONS(KAVRIN_STUB)
#undef KAVRIN_STUB
  gl.glCreateShader = [](gl::GLenum) -> gl::GLuint {
    note("glCreateShader");
    return 1;
  };
  gl.glCreateProgram = []() -> gl::GLuint {
    // Each program gets a different name, so two programs can be told apart.
    static gl::GLuint next = 1;
    note("glCreateProgram");
    return next++;
  };
  gl.glGetShaderiv = [](gl::GLuint, gl::GLenum, gl::GLint* v) {
    note("glGetShaderiv");
    *v = 1;
  };
  gl.glGetProgramiv = [](gl::GLuint, gl::GLenum pname, gl::GLint* v) {
    note("glGetProgramiv");
    *v = pname == gl::kLinkStatus ? 1 : 0;
  };
  gl.glGetUniformLocation = [](gl::GLuint, const gl::GLchar*) -> gl::GLint {
    note("glGetUniformLocation");
    return 1;
  };
  return gl;
}

}  // namespace kavrin::d3d8::test
