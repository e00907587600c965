// The C runtime's math as its handlers compute it, without a call's state: plain host functions
// (NaN results as x86 gives them), which generated code calls through the in-line import data.
#pragma once

#include "core/guest_abi.h"

namespace kavrin {

double host_sin(double x);
double host_cos(double x);
double host_tan(double x);
double host_asin(double x);
double host_acos(double x);
double host_atan(double x);
double host_exp(double x);
double host_log(double x);
double host_log10(double x);
double host_atan2(double y, double x);
double host_pow(double x, double y);
double host_fmod(double x, double y);

// Points the in-line import data's math table at the functions above.
void fill_inline_math(InlineImportData& data);

}  // namespace kavrin
