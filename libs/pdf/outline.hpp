#pragma once
// The bookmark tree of a drawing, flattened: `Drawing::outline` walks it depth-first, at most 100,000 siblings per
// chain, about 100,000 entries in all and 33 levels, so a cyclic or hostile tree ends.

#include "pdf/types.hpp"
