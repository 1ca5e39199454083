"""The values that calls take and give beside plain ints, texts and bytes."""

from dataclasses import dataclass
from typing import Optional

# The record's header fields and their widths on the wire.
_FIELDS = (("byte1", 0xFF), ("word1", 0xFFFF), ("word2", 0xFFFF), ("byte2", 0xFF))


def check_int(name: str, value: object, low: int, high: int) -> int:
    """value as an int in low..high; TypeError or ValueError naming the
    argument, the value and the range otherwise."""
    if not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (name, type(value).__name__))
    if not low <= value <= high:
        raise ValueError("%s is %d, outside its range %d to %d" % (name, value, low, high))
    return int(value)


@dataclass
class Bitstream:
    """A block of bits with its header values.  ``bits`` is the number of
    bits (BlockSize, 0 to 65535); ``data`` holds exactly (bits + 7) // 8
    bytes, most significant bit first.  Left out, ``bits`` is 8 bits a byte
    of data.  ``byte1`` and ``byte2`` are 0 to 255, ``word1`` and ``word2``
    0 to 65535; a value outside its range raises ValueError here, before
    anything can be sent."""

    data: bytes = b""
    bits: Optional[int] = None
    byte1: int = 0
    word1: int = 0
    word2: int = 0
    byte2: int = 0

    def __post_init__(self) -> None:
        if not isinstance(self.data, (bytes, bytearray, memoryview)):
            raise TypeError("data must be bytes, not %s" % type(self.data).__name__)
        self.data = bytes(self.data)
        if self.bits is None:
            self.bits = 8 * len(self.data)
        check_int("bits", self.bits, 0, 0xFFFF)
        if len(self.data) != (self.bits + 7) // 8:
            raise ValueError("%d bits need %d data bytes, %d given" % (self.bits, (self.bits + 7) // 8, len(self.data)))
        for name, high in _FIELDS:
            check_int(name, getattr(self, name), 0, high)

    @property
    def block_size(self) -> int:
        """The number of bits, as the record's BlockSize."""
        return self.bits if self.bits is not None else 8 * len(self.data)
