// A core header that reaches into the Windows layer: the include check must refuse it.
#pragma once

#include "runtime/imports.h"
  #  include "runtime/win32/mod.h"
