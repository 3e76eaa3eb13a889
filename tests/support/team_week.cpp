#include "support/team_week.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "core/records/storage.hpp"
#include "core/util/timeutil.hpp"

namespace nordvella::test {

void write_team_week() {
    const struct {
        const char* user;
        std::vector<std::pair<const char*, const char*>> seats;
    } team[] = {
        {"alice",
         {{"2026-06-29T09:00:00", "2026-06-29T12:00:00"},
          {"2026-06-29T13:00:00", "2026-06-29T17:30:00"},
          {"2026-06-30T09:00:00", "2026-06-30T17:00:00"},
          {"2026-07-01T10:00:00", "2026-07-01T12:15:00"},
          {"2026-07-03T09:00:00", "2026-07-03T18:00:00"}}},
        {"bob",
         {{"2026-06-29T08:30:00", "2026-06-29T16:45:00"},
          {"2026-07-01T13:00:00", "2026-07-01T14:20:00"},
          {"2026-07-05T22:30:00", "2026-07-06T01:00:00"}}},
        {"carol", {{"2026-06-30T09:00:00", "2026-06-30T09:50:00"}, {"2026-07-02T09:00:00", nullptr}}},
    };
    for (const auto& person : team) {
        Storage db(fmt::format("data/records/{}.db", person.user));
        for (const auto& [start, end] : person.seats) {
            const int64_t id = db.start_session(person.user, parse_iso(start));
            if (end) db.end_session(id, parse_iso(end));
            else db.touch_session(id, parse_iso("2026-07-02T11:40:00"));
        }
    }
}

}  // namespace nordvella::test
