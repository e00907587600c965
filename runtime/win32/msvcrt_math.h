// msvcrt math, random numbers, sorting and calendar time.
#pragma once

#include <cstdint>

#include "runtime/win32/handler.h"

namespace kavrin::msvcrt {

// Results that are doubles go onto the calling thread's x87 stack (the adapter pushes them).
double sin(Call& call, double x);
double cos(Call& call, double x);
double tan(Call& call, double x);
double asin(Call& call, double x);
double acos(Call& call, double x);
double atan(Call& call, double x);
double atan2(Call& call, double y, double x);
double sqrt(Call& call, double x);
double pow(Call& call, double x, double y);
double exp(Call& call, double x);
double log(Call& call, double x);
double log10(Call& call, double x);
double floor(Call& call, double x);
double ceil(Call& call, double x);
double fabs(Call& call, double x);
double fmod(Call& call, double x, double y);
uint32_t _finite(Call& call, double x);

// The compiler's x87 helpers take their operands from the x87 stack.
int64_t _ftol(Call& call);
void _CIpow(Call& call);
void _CIfmod(Call& call);
void _CIacos(Call& call);
void _CIasin(Call& call);

uint32_t srand(Call& call, uint32_t seed);
uint32_t rand(Call& call);
uint32_t time(Call& call, Ptr<uint32_t> timer);
uint32_t qsort(Call& call, uint32_t base, uint32_t count, uint32_t width, uint32_t comparator);

}  // namespace kavrin::msvcrt
