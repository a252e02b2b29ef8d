"""The reading of a scan: data, status and the seven channels made from them."""

from __future__ import annotations

import dataclasses

import pytest

from karvel import Channel, ChannelKind, Reading

P, R = ChannelKind.PHOTOCOUPLER, ChannelKind.RELAY


@pytest.mark.parametrize(
    "data, status, kinds, levels",
    [
        (0x05, 7, [P, P, P, R, R, R, R], [1, 0, 1, 0, 0, 0, 0]),
        (0x7F, 0, [R] * 7, [1] * 7),
        (0x40, 127, [P] * 7, [0, 0, 0, 0, 0, 0, 1]),
        (0x00, 1, [P] + [R] * 6, [0] * 7),
    ],
)
def test_channels_come_from_data_and_status(data: int, status: int, kinds: list, levels: list) -> None:
    reading = Reading(data, status)
    assert reading.channels == tuple(Channel(n + 1, kinds[n], bool(levels[n])) for n in range(7))
    assert reading.channel(7) == reading.channels[6]


def test_reading_is_a_frozen_value() -> None:
    reading = Reading(0x05, 7)
    assert reading == Reading(0x05, 7) and reading != Reading(0x05, 31)
    assert [f.name for f in dataclasses.fields(reading)] == ["data", "status", "channels"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        reading.data = 0  # type: ignore[misc]
    for number in (0, 8):
        with pytest.raises(IndexError):
            reading.channel(number)
    assert str(Reading(0x41, 1)) == (
        "data 0x41, status 1: 1 photocoupler on, 2 relay off, 3 relay off, 4 relay off, "
        "5 relay off, 6 relay off, 7 relay on"
    )
