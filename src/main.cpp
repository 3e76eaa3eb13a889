#include "app/app.hpp"
#include "core/config/brand.hpp"

int main(int argc, char** argv) {
#ifdef NORDVELLA_PACKAGED_LAUNCHER
    nordvella::set_packaged_mode(true);
#endif
    return nordvella::main(argc, argv);
}
