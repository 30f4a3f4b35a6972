// The one copy of the JSON library's classes that json_instances/nlohmann/json.hpp declares to
// every other file.

#include <nlohmann/json.hpp>

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
TC_JSON_INSTANCES_OF(template, nlohmann::json)
TC_JSON_INSTANCES_OF(template, nlohmann::ordered_json)
