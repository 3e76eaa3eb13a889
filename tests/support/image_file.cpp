#include "support/image_file.hpp"

#include <fmt/format.h>

#include <memory>

#include "core/util/errors.hpp"
#include "core/util/vips.hpp"

namespace nordvella {

Image load_image(const std::string& path) {
    ensure_vips();
    VipsImagePtr in(vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                             VIPS_FAIL_ON_ERROR, nullptr));
    if (!in) throw Error(fmt::format("cannot read image {}: {}", path, vips_error_text()));

    VipsImagePtr cur = std::move(in);
    const int bands = vips_image_get_bands(cur.get());
    const VipsInterpretation want = bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    if (vips_image_get_interpretation(cur.get()) != want || vips_image_get_format(cur.get()) != VIPS_FORMAT_UCHAR) {
        VipsImage* out = nullptr;
        if (vips_colourspace(cur.get(), &out, want, nullptr) != 0)
            throw Error(fmt::format("cannot read image {}: {}", path, vips_error_text()));
        cur.reset(out);
        if (vips_image_get_format(cur.get()) != VIPS_FORMAT_UCHAR) {
            if (vips_cast_uchar(cur.get(), &out, nullptr) != 0)
                throw Error(fmt::format("cannot read image {}: {}", path, vips_error_text()));
            cur.reset(out);
        }
    }
    const int ch = vips_image_get_bands(cur.get());
    if (ch < 1 || ch > 4) throw Error(fmt::format("cannot read image {}: {} channels", path, ch));

    size_t size = 0;
    void* mem = vips_image_write_to_memory(cur.get(), &size);
    if (!mem) throw Error(fmt::format("cannot read image {}: {}", path, vips_error_text()));
    std::unique_ptr<void, decltype(&g_free)> owned(mem, g_free);
    Image img;
    img.width = vips_image_get_width(cur.get());
    img.height = vips_image_get_height(cur.get());
    img.channels = ch;
    const auto* bytes = static_cast<const uint8_t*>(mem);
    img.pixels.assign(bytes, bytes + size);
    if (img.pixels.size() != img.stride() * img.height)
        throw Error(fmt::format("cannot read image {}: unexpected pixel data size", path));
    return img;
}

}  // namespace nordvella
