"""What a scan of a unit's seven channels reads back."""

from __future__ import annotations

import enum
from dataclasses import dataclass, field
from typing import Tuple

#: Channels per unit; bit i of every value belongs to channel i + 1.
CHANNELS = 7


class ChannelKind(enum.Enum):
    """What a channel is, by its bit in the unit's status code."""

    RELAY = "relay"
    """A relay-contact output (status bit clear)."""
    PHOTOCOUPLER = "photocoupler"
    """A photocoupler input (status bit set)."""


@dataclass(frozen=True)
class Channel:
    """One channel of a reading: its number (1 to 7), its kind and its level."""

    number: int
    kind: ChannelKind
    on: bool


@dataclass(frozen=True)
class Reading:
    """The input data and status code of one scan, and the seven channels they describe.

    Attributes:
        data: the input bits, 0 to 127; bit i is channel i + 1, 1 is on.
        status: the unit's status code, 0, 1, 7, 31 or 127; a set bit i makes
            channel i + 1 a photocoupler input, a clear one a relay contact.
        channels: channel 1 to 7, made from data and status.
    """

    data: int
    status: int
    channels: Tuple[Channel, ...] = field(init=False, repr=False)

    def __post_init__(self) -> None:
        channels = tuple(
            Channel(
                number=i + 1,
                kind=ChannelKind.PHOTOCOUPLER if self.status >> i & 1 else ChannelKind.RELAY,
                on=bool(self.data >> i & 1),
            )
            for i in range(CHANNELS)
        )
        object.__setattr__(self, "channels", channels)

    def channel(self, number: int) -> Channel:
        """Channel `number`, counted from 1 as on the unit."""
        if not 1 <= number <= CHANNELS:
            raise IndexError(f"channel numbers run from 1 to {CHANNELS}, not {number}")
        return self.channels[number - 1]

    def __str__(self) -> str:
        levels = ", ".join(f"{c.number} {c.kind.value} {'on' if c.on else 'off'}" for c in self.channels)
        return f"data 0x{self.data:02X}, status {self.status}: {levels}"
