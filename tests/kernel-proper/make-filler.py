#!/usr/bin/python3
"""Writes SIZE bytes of deterministic filler for the benchmark's kernel
proper: a stream of short byte sequences drawn from a small vocabulary, so
that it compresses about as well as machine code does.

    make-filler.py SIZE OUTPUT
"""
import sys


def main() -> int:
    size, output = int(sys.argv[1], 0), sys.argv[2]
    state = 0x2545F4914F6CDD1D
    vocabulary = []
    for _ in range(4096):
        state = (state * 6364136223846793005 + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF
        length = 2 + (state >> 60) % 7
        vocabulary.append((state >> 8).to_bytes(8, "little")[:length])
    out = bytearray()
    while len(out) < size:
        state = (state * 6364136223846793005 + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF
        # Mostly common words, sometimes a rare one or raw bytes.
        pick = state >> 52
        if pick < 3500:
            out += vocabulary[pick % 256]
        elif pick < 4000:
            out += vocabulary[pick]
        else:
            out += ((state >> 16) & 0xFFFFFFFF).to_bytes(4, "little")
    with open(output, "wb") as f:
        f.write(out[:size])
    return 0


if __name__ == "__main__":
    sys.exit(main())
