#!/usr/bin/python3
"""Prints "EPOCH_SECONDS hciN" for each LE Create Connection and LE Extended Create Connection
command in a btmon recording (btsnoop, monitor format). btmon 5.66 itself crashes decoding
some of the ATT traffic these recordings hold, so they are read here.

  btsnoop_connects.py FILE
"""

import struct
import sys

# btsnoop stamps microseconds since the start of year 0.
UNIX_EPOCH_MICROSECONDS = 0x00DCDDB30F2F8000
MONITOR_COMMAND = 2
CREATE_CONNECTION_OPCODES = (0x200D, 0x2043)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], "rb") as recording:
        data = recording.read()
    if data[:8] != b"btsnoop\0":
        print("not a btsnoop file", file=sys.stderr)
        return 1
    position = 16
    while position + 24 <= len(data):
        _, included, flags, _, stamp = struct.unpack(">IIIIq", data[position:position + 24])
        packet = data[position + 24:position + 24 + included]
        position += 24 + included
        # In the monitor format the flags carry the controller index and the packet kind.
        index, kind = flags >> 16, flags & 0xFFFF
        if kind == MONITOR_COMMAND and len(packet) >= 2:
            if packet[0] | packet[1] << 8 in CREATE_CONNECTION_OPCODES:
                print(f"{(stamp - UNIX_EPOCH_MICROSECONDS) / 1e6:.6f} [hci{index}]")
    return 0


if __name__ == "__main__":
    sys.exit(main())
