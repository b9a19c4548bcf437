#include "datapoint/batch.hpp"
