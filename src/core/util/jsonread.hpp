// Reading JSON that comes from outside the program (service replies, config.json, the send queue, rclone output).
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace nordvella {

// Deepest nesting of arrays and objects accepted in outside JSON. The values the program reads are at most two
// levels deep; the limit keeps every later walk over a value (dump, compare, destroy) far from the stack's end.
inline constexpr int MAX_JSON_DEPTH = 32;

// Outside JSON nested deeper than MAX_JSON_DEPTH: unreadable, like text that is no JSON at all.
class JsonTooDeep : public nlohmann::json::exception {
public:
    JsonTooDeep() : nlohmann::json::exception(900, "[json.exception.nordvella.900] JSON nested too deeply") {}
};

// Parses outside JSON text. Throws nlohmann::json::exception (JsonTooDeep for too deep a value) when unreadable.
template <class Json = nlohmann::json>
Json parse_outside_json(std::string_view text) {
    return Json::parse(text, [](int depth, typename Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= MAX_JSON_DEPTH)
            throw JsonTooDeep();
        return true;
    });
}

}  // namespace nordvella
