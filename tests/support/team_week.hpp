// A week of records of a three-person team, for the tests of the team's totals.
#pragma once

namespace nordvella::test {

// A week (Monday 2026-06-29 to Sunday 07-05, across a month's end) of alice, bob and carol, each in the records copy
// their machine sends (data/records/<user>.db), written by Storage itself. carol is still seated on Thursday, last
// seen at 11:40.
void write_team_week();

}  // namespace nordvella::test
