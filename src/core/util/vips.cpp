#include "core/util/vips.hpp"

#include <mutex>

#include "core/util/errors.hpp"

namespace nordvella {

std::string vips_error_text() {
    char* text = vips_error_buffer_copy();
    std::string out = text ? text : "";
    g_free(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out.empty() ? std::string("unknown libvips failure") : out;
}

void ensure_vips() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        ok = vips_init("nordvella") == 0;
        // No operation cache: every image is used once, and a cached load could outlive a changed file.
        if (ok) vips_cache_set_max(0);
    });
    if (!ok) throw Error("libvips could not be initialised: " + vips_error_text());
}

}  // namespace nordvella
