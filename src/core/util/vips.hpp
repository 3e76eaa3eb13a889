// The one libvips start-up of the program, and the small wrappers every libvips caller needs.
#pragma once

#include <vips/vips.h>

#include <memory>
#include <string>

namespace nordvella {

struct VipsImageUnref {
    void operator()(VipsImage* img) const {
        if (img) g_object_unref(img);
    }
};
using VipsImagePtr = std::unique_ptr<VipsImage, VipsImageUnref>;

// Starts libvips once per process (operation cache off); throws Error when it cannot be started.
void ensure_vips();

// libvips' pending error text, taken out of its buffer ("unknown libvips failure" when there is none).
std::string vips_error_text();

}  // namespace nordvella
