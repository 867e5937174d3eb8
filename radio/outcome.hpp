// Forwards to the header the core and the binding layer share.
#pragma once

#include "common/outcome.hpp"
