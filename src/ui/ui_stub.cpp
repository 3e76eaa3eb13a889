#include "core/errors.hpp"
#include "ui/ui.hpp"

namespace nordvella {

void run_bar(Config&, Storage&, Event&, Event&, SessionHolder&, CloudClient*, Status&) {
    throw NotAvailable("the floating bar is not built yet");
}

void run_tray(Config&, Storage&, Event&, Event&, SessionHolder&) {
    throw NotAvailable("the tray is not built yet");
}

bool _maybe_setup_wizard(Config&) { return false; }

}  // namespace nordvella
