"""The values that calls take and give beside plain ints, texts and bytes."""

from dataclasses import dataclass
from typing import Optional

def check_int(name: str, value: object, low: int, high: int) -> int:
    """value as an int in low..high; TypeError or ValueError naming the
    argument, the value and the range otherwise."""
    if not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (name, type(value).__name__))
    if not low <= value <= high:
        raise ValueError("%s is %d, outside its range %d to %d" % (name, value, low, high))
    return int(value)


@dataclass(init=False)
class Bitstream:
    """A block of bits with its header values.  ``bits`` is the number of
    bits (BlockSize, 0 to 65535); ``data`` holds exactly (bits + 7) // 8
    bytes, most significant bit first.  Left out, ``bits`` is 8 bits a byte
    of data.  ``byte1`` and ``byte2`` are 0 to 255, ``word1`` and ``word2``
    0 to 65535; a value outside its range raises ValueError here, before
    anything can be sent."""

    data: bytes
    bits: int
    byte1: int
    word1: int
    word2: int
    byte2: int

    def __init__(self, data: bytes = b"", bits: Optional[int] = None, byte1: int = 0, word1: int = 0,
                 word2: int = 0, byte2: int = 0) -> None:
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError("data must be bytes, not %s" % type(data).__name__)
        self.data = bytes(data)
        self.bits = check_int("bits", 8 * len(self.data) if bits is None else bits, 0, 0xFFFF)
        if len(self.data) != (self.bits + 7) // 8:
            raise ValueError("%d bits need %d data bytes, %d given" % (self.bits, (self.bits + 7) // 8, len(self.data)))
        self.byte1 = check_int("byte1", byte1, 0, 0xFF)
        self.word1 = check_int("word1", word1, 0, 0xFFFF)
        self.word2 = check_int("word2", word2, 0, 0xFFFF)
        self.byte2 = check_int("byte2", byte2, 0, 0xFF)
