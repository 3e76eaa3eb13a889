#!/usr/bin/env python3
"""Independent reference for the screenshot comparison, computed with Pillow.

  image_diff_ref.py score A B   prints the mean absolute difference of the 64 x 64 luma reductions (0..1)
  image_diff_ref.py reduce A    prints the 64 x 64 luma reduction of A as hexadecimal bytes, row by row
"""
import sys

from PIL import Image

SIZE = (64, 64)


def reduced(path):
    with Image.open(path) as im:
        return im.convert("L").resize(SIZE, Image.LANCZOS).tobytes()


def main(argv):
    if len(argv) == 4 and argv[1] == "score":
        a, b = reduced(argv[2]), reduced(argv[3])
        print(repr(sum(abs(x - y) for x, y in zip(a, b)) / (SIZE[0] * SIZE[1] * 255)))
        return 0
    if len(argv) == 3 and argv[1] == "reduce":
        print(reduced(argv[2]).hex())
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
