"""Drive Pelmo network I/O units through the Karvel library.

    import karvel
    with karvel.open() as k:
        unit = k.unit(k.find("00-20-4A-E0-57-57"))
        print(unit.inout(0x55))

Every failure of the library raises KarvelError with its result code and ERR_
name; time-outs raise KarvelTimeoutError, a search that finds nothing
KarvelNotFoundError. The library file is libKarvel.so on Linux and the
Karvel.dll of the interpreter's width on Windows; KARVEL_LIBRARY names
another file. One call at a time runs in the library; calls from several
threads wait for each other.
"""

from importlib import metadata as _metadata

from .errors import RESULT_CODES, KarvelError, KarvelNotFoundError, KarvelTimeoutError, code_name
from .library import LIBRARY_VARIABLE, LibraryChoice, choose_library
from .readings import CHANNELS, Channel, ChannelKind, Reading
from .session import Session, Unit, open, version

try:
    #: The package's version: the library's (2.001 reads as 2.1 under Python's version rules).
    __version__ = _metadata.version("karvel")
except _metadata.PackageNotFoundError:  # run from the source tree without installing
    __version__ = "0+unknown"

__all__ = [
    "CHANNELS",
    "Channel",
    "ChannelKind",
    "KarvelError",
    "KarvelNotFoundError",
    "KarvelTimeoutError",
    "LIBRARY_VARIABLE",
    "LibraryChoice",
    "RESULT_CODES",
    "Reading",
    "Session",
    "Unit",
    "choose_library",
    "code_name",
    "open",
    "version",
]
