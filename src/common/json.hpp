#pragma once

#include <nlohmann/json.hpp>

namespace nearby {

using Json = nlohmann::json;
// One output line, and the field map of every radio event. std::map keeps keys sorted.
using JsonObject = Json::object_t;

}  // namespace nearby
