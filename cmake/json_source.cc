// The one definition of the JSON instances that cmake/json/nlohmann/json.hpp declares extern.
#define TARNBECK_JSON_SOURCE
#include <nlohmann/json.hpp>

TARNBECK_JSON_INSTANCES()
