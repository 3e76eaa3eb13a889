#!/usr/bin/env python3
"""Pillow side of the capture benchmark: the same blur, resize and JPEG steps on the same frames.

  capture_bench_pillow.py serve W H FILE [W H FILE ...]   then reads "INDEX BLUR" lines from standard input and
                                                          answers each with one JSON line (wall ms, CPU ms and
                                                          bytes of one run)
  capture_bench_pillow.py peak W H BLUR FILE              one JSON line (peak bytes of one run)

FILE holds the frame as raw 8-bit RGB rows. BLUR is the blur radius, 0 for none. Serving one run at a time lets
the caller alternate Pillow's runs with its own, so both see the same load on a shared machine.
"""
import io
import json
import sys
import time

from PIL import Image, ImageFilter


def load(w, h, path):
    with open(path, "rb") as f:
        data = f.read()
    img = Image.frombytes("RGB", (w, h), data)
    del data
    return img


def pipeline(img, blur):
    if blur:
        img = img.filter(ImageFilter.GaussianBlur(blur))
    w, h = img.size
    if w > 1280:
        img = img.resize((1280, h * 1280 // w), Image.LANCZOS, reducing_gap=None)
    buf = io.BytesIO()
    img.save(buf, "JPEG", quality=60, optimize=True)
    return buf.getvalue()


def rss_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def main(argv):
    mode = argv[1]
    if mode == "serve":
        args = argv[2:]
        frames = [load(int(args[i]), int(args[i + 1]), args[i + 2]) for i in range(0, len(args), 3)]
        print(json.dumps({"ready": len(frames)}), flush=True)
        for line in sys.stdin:
            index, blur = (int(v) for v in line.split())
            t0, c0 = time.perf_counter(), time.process_time()
            size = len(pipeline(frames[index], blur))
            ms = (time.perf_counter() - t0) * 1000.0
            cpu_ms = (time.process_time() - c0) * 1000.0  # every thread of this process
            print(json.dumps({"ms": ms, "cpu_ms": cpu_ms, "bytes": size}), flush=True)
    elif mode == "peak":
        w, h, blur, path = int(argv[2]), int(argv[3]), int(argv[4]), argv[5]
        # Plugins and libraries load once per process, not per monitor: load them before measuring.
        pipeline(Image.new("RGB", (1400, 40)), 2)
        img = load(w, h, path)
        base = rss_kb("VmRSS")
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # restart the high-water mark from here
        pipeline(img, blur)
        peak = rss_kb("VmHWM")
        print(json.dumps({"extra_bytes": max(0, peak - base) * 1024}), flush=True)
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main(sys.argv)
