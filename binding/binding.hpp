// The binding layer as the files that declare classes and exports use it, in
// one include: conversions (traits.hpp, params.hpp, results.hpp, one_of.hpp),
// references (reference.hpp), wake-ups from other threads (wakeup.hpp), the
// callbacks (callbacks.hpp) and the tables (tables.hpp).
#pragma once

#include "binding/callbacks.hpp"
#include "binding/one_of.hpp"
#include "binding/params.hpp"
#include "binding/reference.hpp"
#include "binding/results.hpp"
#include "binding/tables.hpp"
#include "binding/traits.hpp"
#include "binding/wakeup.hpp"
