// Includes ldns for C++ code. Include this instead of <ldns/ldns.h>.
//
// Unless __bool_true_false_are_defined is set, ldns/common.h defines bool, true and false as
// macros (bool as _Bool, true as 1). In C++ they are keywords already, and those macros break
// standard headers included afterwards (clang rejects <optional> and <numeric_traits>).
#pragma once

#ifndef __bool_true_false_are_defined
#define __bool_true_false_are_defined 1
#endif
#include <ldns/ldns.h>
