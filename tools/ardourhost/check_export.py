#!/usr/bin/env python3
"""Checks an export of the Ardour test: after each test impulse (0.5 every 24000 samples),
channel c of the export must hold channel r of the expected room response scaled by 0.5 x g,
for every given "r:g" (one per export channel, in order; "r+s:g" for the sum of channels r and
s, where a host mixes several outputs into one).
The first copy is skipped (the room may still be fading in after its load).
Usage: check_export.py <export.wav> <response.wav> <r[+s...]:g> [<r[+s...]:g> ...]"""
import struct
import sys

PERIOD = 24000
AMPLITUDE = 0.5


def read_wav(path):
    data = open(path, "rb").read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", path + " is not a WAV file"
    pos, fmt, samples = 12, None, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            fmt = struct.unpack("<HHIIHH", body[:16])
            if fmt[0] == 0xFFFE:  # extensible: the sub-format's first two bytes
                fmt = (struct.unpack("<H", body[24:26])[0],) + fmt[1:]
        elif tag == b"data":
            samples = body
        pos += 8 + size + (size & 1)
    assert fmt and samples is not None, path + " has no fmt or data chunk"
    kind, channels, bits = fmt[0], fmt[1], fmt[5]
    if kind == 3 and bits == 32:
        values = struct.unpack("<%df" % (len(samples) // 4), samples[:len(samples) // 4 * 4])
    elif kind == 1 and bits == 16:
        values = [v / 32768.0 for v in struct.unpack("<%dh" % (len(samples) // 2), samples[:len(samples) // 2 * 2])]
    elif kind == 1 and bits == 24:
        values = [int.from_bytes(samples[i:i + 3], "little", signed=True) / 8388608.0
                  for i in range(0, len(samples) - 2, 3)]
    else:
        raise AssertionError("%s: unsupported format %d, %d bits" % (path, kind, bits))
    return [list(values[c::channels]) for c in range(channels)]


def parse_expectations(texts):
    expected = []
    for text in texts:
        channels, gain = text.split(":")
        expected.append(([int(c) for c in channels.split("+")], float(gain)))
    return expected


def main():
    export, response = read_wav(sys.argv[1]), read_wav(sys.argv[2])
    expected = parse_expectations(sys.argv[3:])
    assert len(export) == len(expected), "export has %d channels, expected %d" % (len(export), len(expected))
    assert all(max(e[0]) < len(response) for e in expected), "the response has too few channels"
    length = len(response[0])
    # Each expected channel as one signal: the sum of the response channels it mixes.
    mixes = [[sum(response[r][i] for r in e[0]) for i in range(length)] for e in expected]
    # Where the impulses fall: the loudest sample of the first channel against the response's
    # own loudest sample.
    y0, h0 = export[0], mixes[0]
    peak_h = max(range(length), key=lambda i: abs(h0[i]))
    first = max(range(PERIOD, 2 * PERIOD), key=lambda i: abs(y0[i])) - peak_h
    copies = 0
    for start in range(first, len(y0) - length + 1, PERIOD):
        for c, e in enumerate(expected):
            y = export[c]
            h, gain = mixes[c], AMPLITUDE * e[1]
            scale = gain * max(abs(v) for v in h)
            error = max(abs(y[start + i] - gain * h[i]) for i in range(length))
            print("channel %d, impulse at %d: largest difference %.6f from response channel %s x %.4f (peak %.4f)"
                  % (c, start, error, "+".join(map(str, e[0])), gain, scale))
            assert scale > 0.01, "the expected response is silent"
            assert error < 0.01 * scale + 2e-4, "channel %d does not hold the response" % c
        copies += 1
    assert copies >= 2, "only %d complete responses in the export" % copies
    print("export holds the expected response %d times on %d channels" % (copies, len(expected)))


if __name__ == "__main__":
    main()
