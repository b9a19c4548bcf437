#include "datapoint/json.hpp"
