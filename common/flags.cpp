#include "common/flags.hpp"
