#!/usr/bin/env python3
"""Writes finish.wav, the completion sound: a rising three-note chime with a
soft decay. RIFF WAVE, PCM, mono, 8-bit, 19,886 samples per second, 3.4 s."""
import math
import struct
import sys

RATE = 19886
SECONDS = 3.4
NOTES = [(0.00, 523.25), (0.18, 659.25), (0.36, 783.99), (0.54, 1046.50)]  # C5 E5 G5 C6


def samples():
    count = int(RATE * SECONDS)
    for i in range(count):
        t = i / RATE
        value = 0.0
        for start, freq in NOTES:
            if t < start:
                continue
            age = t - start
            envelope = math.exp(-2.2 * age) * min(1.0, age / 0.01)
            value += envelope * (math.sin(2 * math.pi * freq * age) + 0.3 * math.sin(4 * math.pi * freq * age))
        # fade the tail to silence
        tail = min(1.0, (SECONDS - t) / 0.3)
        yield max(0, min(255, int(round(128 + 42 * value * tail))))


def main(path):
    data = bytes(samples())
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    fmt = b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, RATE, RATE, 1, 8)
    with open(path, "wb") as out:
        out.write(header + fmt + b"data" + struct.pack("<I", len(data)) + data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "finish.wav")
