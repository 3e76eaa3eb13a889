// Reading back the image files the program wrote, for tests that look at their pixels.
#pragma once

#include <string>

#include "core/capture/image.hpp"

namespace nordvella {

// Decodes an image file (JPEG, PNG, ...) into 8-bit pixels: gray stays 1 channel, colour becomes RGB
// (alpha kept as a fourth channel). Throws Error when the file cannot be read or decoded.
Image load_image(const std::string& path);

}  // namespace nordvella
