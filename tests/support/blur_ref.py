#!/usr/bin/env python3
"""Independent reference for the privacy blur, computed with Pillow.

  blur_ref.py SIGMA W H CHANNELS IN OUT [SIGMA W H CHANNELS IN OUT ...]

Reads IN (raw 8-bit rows, CHANNELS of 1, 2, 3 or 4 interleaved), applies ImageFilter.GaussianBlur(SIGMA) and
writes the result to OUT in the same layout. Several images per call keep the interpreter start-up to one.
"""
import sys

from PIL import Image, ImageFilter

MODES = {1: "L", 2: "LA", 3: "RGB", 4: "RGBA"}


def main(argv):
    args = argv[1:]
    if not args or len(args) % 6:
        print(__doc__, file=sys.stderr)
        return 2
    for i in range(0, len(args), 6):
        sigma, w, h, ch, src, dst = float(args[i]), int(args[i + 1]), int(args[i + 2]), int(args[i + 3]), args[
            i + 4], args[i + 5]
        with open(src, "rb") as f:
            img = Image.frombytes(MODES[ch], (w, h), f.read())
        with open(dst, "wb") as f:
            f.write(img.filter(ImageFilter.GaussianBlur(sigma)).tobytes())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
