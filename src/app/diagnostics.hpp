// One-shot commands that help before and after going live: set-up report, test mail, self-test.
#pragma once

#include "core/config/config.hpp"
#include "core/records/storage.hpp"

namespace nordvella {

// Prints the set-up report; creates the screenshot folder.
void run_check(const Config& cfg);
// Sends one real test mail (also in practice mode); returns the exit status.
int run_test_email(const Config& cfg);
// Runs the recording chain once on the self-test's own database and folders; returns 0 after "SELFTEST OK".
// Any failure is thrown to the caller.
int do_selftest(Config& cfg, Storage& storage);

}  // namespace nordvella
