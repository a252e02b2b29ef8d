"""Fixtures: a private network namespace, a test network with one simulated unit, an open session."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Iterator

import pytest

import karvel
from simnet import Simulator, TestNet, enter_private_network

UNIT_IP = "192.168.1.10"
UNIT_MAC = "00-20-4A-E0-57-57"
# Channels 1 to 3 are photocoupler inputs (status code 7); inputs 1 and 3 are on.
UNIT_OPTIONS = ("--photocouplers", "3", "--inputs", "0x05")

# The project's tree, when the tests run where they stand in it.
SOURCE = Path(__file__).resolve().parents[2]


def simulator_program() -> str:
    return os.environ.get("KARVEL_SIM", str(SOURCE / "build" / "sim" / "karvel-sim"))


def header_file() -> Path:
    return Path(os.environ.get("KARVEL_HEADER", str(SOURCE / "include" / "karvel.h")))


@pytest.fixture(scope="session")
def private_network() -> None:
    """This test process in a network namespace of its own, before any test uses the network."""
    enter_private_network()


@pytest.fixture
def testnet(private_network: None) -> Iterator[TestNet]:
    net = TestNet()
    yield net
    net.close()


@pytest.fixture
def network(testnet: TestNet) -> str:
    """The bridge of a network on which the host is 192.168.1.1/24."""
    return testnet.add_network("192.168.1.1/24")


@pytest.fixture
def unit_sim(testnet: TestNet, network: str) -> Iterator[Simulator]:
    """The simulated unit at 192.168.1.10 with hardware address 00-20-4A-E0-57-57."""
    ns = testnet.add_unit(network, UNIT_IP + "/24", UNIT_MAC)
    sim = Simulator(simulator_program(), "--unit", UNIT_IP, "--netns", ns, "--mac", UNIT_MAC, *UNIT_OPTIONS)
    yield sim
    sim.stop()


@pytest.fixture
def session(unit_sim: Simulator) -> Iterator[karvel.Session]:
    """An open session, made after the test network exists (Dv_Open lists the host's networks)."""
    with karvel.open() as k:
        yield k
