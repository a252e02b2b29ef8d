"""Private test networks with simulated units, for the package's tests.

The test process enters a network namespace of its own; each network is a
bridge there holding the host's address, and each unit a namespace of its
own joined to the bridge by a veth pair that carries the unit's hardware
address. Nothing here reaches the machine's own network. Needs root and iproute2.
"""

from __future__ import annotations

import ctypes
import os
import queue
import re
import subprocess
import itertools
import threading
from typing import List, Optional

CLONE_NEWNET = 0x40000000
_instances = itertools.count()


def run(*argv: str) -> None:
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def enter_private_network() -> None:
    """Move this (single-threaded) process into a fresh network namespace with loopback up."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET) failed (needs root)")
    run("ip", "link", "set", "lo", "up")


class TestNet:
    """Bridges and unit namespaces, named after this process and instance, removed by close()."""

    __test__ = False  # not a test class

    def __init__(self) -> None:
        self._prefix = f"kp{os.getpid()}x{next(_instances)}"
        self._bridges: List[str] = []
        self._links: List[str] = []
        self._namespaces: List[str] = []

    def add_network(self, host_cidr: str) -> str:
        """A network on which the host has `host_cidr` ("192.168.1.1/24"); returns its bridge."""
        bridge = f"{self._prefix}b{len(self._bridges)}"
        run("ip", "link", "add", bridge, "type", "bridge", "forward_delay", "0")
        self._bridges.append(bridge)
        run("ip", "addr", "add", host_cidr, "dev", bridge)
        run("ip", "link", "set", bridge, "up")
        return bridge

    def add_unit(self, bridge: str, unit_cidr: str, mac: str) -> str:
        """A unit namespace on `bridge` with address `unit_cidr` and hardware address `mac`; its name."""
        tag = len(self._namespaces)
        ns, host_end, unit_end = f"{self._prefix}u{tag}", f"{self._prefix}c{tag}", f"{self._prefix}v{tag}"
        run("ip", "netns", "add", ns)
        self._namespaces.append(ns)
        run("ip", "link", "add", host_end, "type", "veth", "peer", "name", unit_end)
        self._links.append(host_end)
        run("ip", "link", "set", host_end, "master", bridge, "up")
        run("ip", "link", "set", unit_end, "netns", ns)
        run("ip", "-n", ns, "link", "set", unit_end, "address", mac.replace("-", ":"))
        run("ip", "-n", ns, "addr", "add", unit_cidr, "dev", unit_end)
        run("ip", "-n", ns, "link", "set", unit_end, "up")
        run("ip", "-n", ns, "link", "set", "lo", "up")
        return ns

    def add_silent_address(self, bridge: str, ip: str) -> None:
        """Make `ip` an address on `bridge` where packets go out and nothing ever answers."""
        run("ip", "neigh", "replace", ip, "lladdr", "02:00:00:00:00:01", "dev", bridge, "nud", "permanent")

    def close(self) -> None:
        # A namespace goes away in the background; its veth pairs are removed here and now.
        for link in self._links + self._bridges:
            subprocess.run(["ip", "link", "del", link], stderr=subprocess.DEVNULL)
        for ns in self._namespaces:
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        self._links.clear()
        self._bridges.clear()
        self._namespaces.clear()


class Simulator:
    """A karvel-sim process: started once its first line says it is ready, stopped by its PID.

    Its output lines are read all along (a unit waits while its output pipe is full).
    """

    def __init__(self, program: str, *args: str) -> None:
        self._lines: "queue.Queue[Optional[str]]" = queue.Queue()
        self.process = subprocess.Popen(
            [program, "--stdin-control", *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        first = self.next_line(timeout=30)
        if first is None or not first.startswith("ready"):
            self.stop()
            raise RuntimeError(f"karvel-sim did not start: {first!r}")

    def _read(self) -> None:
        assert self.process.stdout is not None
        for line in self.process.stdout:
            self._lines.put(line.rstrip("\n"))
        self._lines.put(None)

    def next_line(self, timeout: float = 30) -> Optional[str]:
        """The next output line, or None at the end of the output."""
        try:
            return self._lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def expect(self, pattern: str) -> str:
        """The next output line, which must match `pattern` (a regular expression searched in it)."""
        line = self.next_line()
        assert line is not None and re.search(pattern, line), f"expected /{pattern}/, got {line!r}"
        return line

    def command(self, text: str) -> None:
        """Send a control command (karvel-sim --help lists them)."""
        assert self.process.stdin is not None
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=30)
        self._reader.join(timeout=30)
        for stream in (self.process.stdin, self.process.stdout):
            if stream:
                stream.close()
