"""Finding, loading and binding the Karvel library file of this platform and interpreter width."""

from __future__ import annotations

import ctypes
import os
import struct
import sys
import threading
from dataclasses import dataclass
from typing import Any, Callable, Mapping, Optional

#: Environment variable naming the library file to load, bypassing the search.
LIBRARY_VARIABLE = "KARVEL_LIBRARY"

#: The library's soname on Linux: what a program built against it loads.
SONAME = "libKarvel.so.2"

# The machine field of a PE file header, by interpreter width.
_PE_MACHINE = {32: 0x014C, 64: 0x8664}


@dataclass(frozen=True)
class LibraryChoice:
    """Which file to load and how to call it.

    Attributes:
        path: the file, or a bare name for the system's loader to search.
        stdcall: the exports use the stdcall convention (32-bit Windows).
        set_address_export: the export name of Dv_Set_IPAddress.
    """

    path: str
    stdcall: bool
    set_address_export: str


def pe_machine(path: str) -> Optional[int]:
    """The machine field of a Windows PE file (0x14C for 32-bit x86, 0x8664 for x86-64), or None."""
    try:
        with open(path, "rb") as f:
            dos = f.read(64)
            if len(dos) < 64 or dos[:2] != b"MZ":
                return None
            f.seek(struct.unpack_from("<I", dos, 0x3C)[0])
            header = f.read(6)
    except OSError:
        return None
    if len(header) < 6 or header[:4] != b"PE\0\0":
        return None
    return struct.unpack_from("<H", header, 4)[0]


def choose_library(
    platform: str = sys.platform,
    pointer_bits: int = struct.calcsize("P") * 8,
    environ: Mapping[str, str] = os.environ,
) -> LibraryChoice:
    """Decide which library file this interpreter loads, without loading it.

    KARVEL_LIBRARY, when set, names the file. Otherwise Linux loads libKarvel.so.2
    (the soname, as the run-time package installs it) through the dynamic loader's search (LD_LIBRARY_PATH and the system's
    directories), and Windows takes the first Karvel.dll on PATH built for the
    interpreter's width: a 64-bit Python needs the 64-bit DLL.

    Raises:
        FileNotFoundError: on Windows, when no Karvel.dll of that width is on PATH.
    """
    windows = platform == "win32"
    stdcall = windows and pointer_bits == 32
    export = "_Dv_Set_IPAddress@12" if stdcall else "Dv_Set_IPAddress"
    override = environ.get(LIBRARY_VARIABLE, "")
    if override:
        return LibraryChoice(override, stdcall, export)
    if not windows:
        return LibraryChoice(SONAME, stdcall, export)
    for folder in environ.get("PATH", "").split(";"):
        candidate = os.path.join(folder.strip('"'), "Karvel.dll")
        if folder and pe_machine(candidate) == _PE_MACHINE.get(pointer_bits):
            return LibraryChoice(candidate, stdcall, export)
    raise FileNotFoundError(
        f"no {pointer_bits}-bit Karvel.dll on PATH; put its folder on PATH or set {LIBRARY_VARIABLE} to the file"
    )


_c_int_p = ctypes.POINTER(ctypes.c_int)

# Arguments of each export; every one returns a C int.
_PROTOTYPES = {
    "Dv_Open": (),
    "Dv_Close": (),
    "Dv_Get_DllVersion": (ctypes.c_char_p, _c_int_p),
    "Dv_Set_PortNo": (ctypes.c_int,),
    "Dv_Get_PortNo": (),
    "Dv_Get_IPAddress": (ctypes.c_char_p, ctypes.c_char_p, _c_int_p),
    "Dv_Set_IPAddress": (ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int),
    "Dv_Output": (ctypes.c_char_p, ctypes.c_int),
    "Dv_Input": (ctypes.c_char_p, _c_int_p, _c_int_p),
    "Dv_InOut": (ctypes.c_char_p, ctypes.c_int, _c_int_p, _c_int_p),
    "Gpio_InOuts": (ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(ctypes.c_ubyte), ctypes.POINTER(ctypes.c_short)),
}


class Library:
    """The loaded library's exports, each bound with its prototype, by their plain names."""

    Dv_Open: Callable[[], int]
    Dv_Close: Callable[[], int]
    Dv_Get_DllVersion: Callable[[Any, Any], int]
    Dv_Set_PortNo: Callable[[int], int]
    Dv_Get_PortNo: Callable[[], int]
    Dv_Get_IPAddress: Callable[[bytes, Any, Any], int]
    Dv_Set_IPAddress: Callable[[bytes, bytes, int], int]
    Dv_Output: Callable[[bytes, int], int]
    Dv_Input: Callable[[bytes, Any, Any], int]
    Dv_InOut: Callable[[bytes, int, Any, Any], int]
    Gpio_InOuts: Callable[[bytes, int, Any, Any], int]

    def __init__(self, choice: LibraryChoice) -> None:
        loader = getattr(ctypes, "WinDLL") if choice.stdcall else ctypes.CDLL
        self.choice = choice
        try:
            self.handle = loader(choice.path)
        except OSError as e:
            where = (
                f"{LIBRARY_VARIABLE}={choice.path}"
                if os.environ.get(LIBRARY_VARIABLE)
                else f"{choice.path} through the system's library search (LD_LIBRARY_PATH, then the system's folders)"
            )
            raise OSError(
                f"cannot load the Karvel library: looked for {where}: {e}. Set {LIBRARY_VARIABLE} to the file, or "
                f"put its folder on LD_LIBRARY_PATH (PATH on Windows), e.g. LD_LIBRARY_PATH=build/lib"
            ) from e
        for name, argtypes in _PROTOTYPES.items():
            function = self.handle[choice.set_address_export if name == "Dv_Set_IPAddress" else name]
            function.argtypes = argtypes
            function.restype = ctypes.c_int
            setattr(self, name, function)


#: Held around every call: the library's state is process-wide and takes one call at a time.
call_lock = threading.RLock()
_loaded: Optional[Library] = None


def library() -> Library:
    """The library, loaded at the first use."""
    global _loaded
    with call_lock:
        if _loaded is None:
            _loaded = Library(choose_library())
        return _loaded
