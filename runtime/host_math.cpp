// The C runtime's math on the host, shared by the msvcrt handlers and generated code.
#include "runtime/host_math.h"

#include <cmath>

#include "core/x86_nan.h"

namespace kavrin {

// Wraps the host's cmath functions so that each result passes through x87_nan_result together with
// the operands it came from. fill_inline_math then stores the wrappers' addresses in a block of
// in-line import data. The wrappers keep no state of their own and take plain doubles, so a caller
// needs no guest context.
double host_sin(double x) { return x87_nan_result(std::sin(x), x); }
double host_cos(double x) { return x87_nan_result(std::cos(x), x); }
double host_tan(double x) { return x87_nan_result(std::tan(x), x); }
double host_asin(double x) { return x87_nan_result(std::asin(x), x); }
double host_acos(double x) { return x87_nan_result(std::acos(x), x); }
double host_atan(double x) { return x87_nan_result(std::atan(x), x); }
double host_exp(double x) { return x87_nan_result(std::exp(x), x); }
double host_log(double x) { return x87_nan_result(std::log(x), x); }
double host_log10(double x) { return x87_nan_result(std::log10(x), x); }
// Both operands go along to the NaN step in the order of the call: y first here, as std::atan2
// takes them, x first in the two below.
double host_atan2(double y, double x) { return x87_nan_result(std::atan2(y, x), y, x); }
double host_pow(double x, double y) { return x87_nan_result(std::pow(x, y), x, y); }
double host_fmod(double x, double y) { return x87_nan_result(std::fmod(x, y), x, y); }

// Slots are picked by enumerator, so the order of these lines is free. A slot with no line here
// keeps whatever the caller's block held.
void fill_inline_math(InlineImportData& data) {
  data.math1[size_t(InlineMath1::Sin)] = host_sin;
  data.math1[size_t(InlineMath1::Cos)] = host_cos;
  data.math1[size_t(InlineMath1::Tan)] = host_tan;
  data.math1[size_t(InlineMath1::Asin)] = host_asin;
  data.math1[size_t(InlineMath1::Acos)] = host_acos;
  data.math1[size_t(InlineMath1::Atan)] = host_atan;
  data.math1[size_t(InlineMath1::Exp)] = host_exp;
  data.math1[size_t(InlineMath1::Log)] = host_log;
  data.math1[size_t(InlineMath1::Log10)] = host_log10;
  data.math2[size_t(InlineMath2::Atan2)] = host_atan2;
  data.math2[size_t(InlineMath2::Pow)] = host_pow;
  data.math2[size_t(InlineMath2::Fmod)] = host_fmod;
}

}  // namespace kavrin
