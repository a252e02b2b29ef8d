"""Which library file the package takes on each platform and interpreter width, decided without loading it."""

from __future__ import annotations

import ctypes
import struct
from pathlib import Path
from typing import Optional

import pytest

from karvel import LibraryChoice, choose_library

MACHINES = {"x86": 0x014C, "x64": 0x8664}


def fake_dll(folder: Path, machine: int) -> Path:
    """A file with the headers of a PE image for `machine`: all that the choice reads."""
    folder.mkdir()
    path = folder / "Karvel.dll"
    dos = bytearray(64)
    dos[:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 64)
    path.write_bytes(bytes(dos) + b"PE\0\0" + struct.pack("<H", machine) + bytes(20))
    return path


@pytest.fixture(autouse=True)
def nothing_loaded(monkeypatch: pytest.MonkeyPatch) -> None:
    def refuse(*args: object, **kwargs: object) -> None:
        raise AssertionError("the choice loaded a library")

    monkeypatch.setattr(ctypes, "CDLL", refuse)
    monkeypatch.setattr(ctypes, "WinDLL", refuse, raising=False)


@pytest.fixture
def windows_path(tmp_path: Path) -> str:
    """PATH of a Windows machine: a folder without the DLL, then the 64-bit DLL, then the 32-bit one."""
    (tmp_path / "empty").mkdir()
    fake_dll(tmp_path / "x64", MACHINES["x64"])
    fake_dll(tmp_path / "x86", MACHINES["x86"])
    return ";".join(str(tmp_path / f) for f in ("empty", "x64", "x86"))


@pytest.mark.parametrize(
    "platform, bits, override, folder, stdcall, export",
    [
        ("linux", 64, None, None, False, "Dv_Set_IPAddress"),
        ("linux", 32, None, None, False, "Dv_Set_IPAddress"),
        ("linux", 64, "/opt/karvel/libKarvel.so", None, False, "Dv_Set_IPAddress"),
        ("win32", 32, None, "x86", True, "_Dv_Set_IPAddress@12"),
        ("win32", 64, None, "x64", False, "Dv_Set_IPAddress"),
        ("win32", 32, r"C:\karvel\Karvel.dll", None, True, "_Dv_Set_IPAddress@12"),
        ("win32", 64, r"C:\karvel64\Karvel.dll", None, False, "Dv_Set_IPAddress"),
    ],
)
def test_choice_by_platform_and_width(
    windows_path: str,
    tmp_path: Path,
    platform: str,
    bits: int,
    override: Optional[str],
    folder: Optional[str],
    stdcall: bool,
    export: str,
) -> None:
    environ = {"PATH": windows_path}
    if override:
        environ["KARVEL_LIBRARY"] = override
    expected = override or (str(tmp_path / folder / "Karvel.dll") if folder else "libKarvel.so.2")
    assert choose_library(platform, bits, environ) == LibraryChoice(expected, stdcall, export)


def test_windows_without_a_dll_of_the_interpreters_width_names_the_way_out(tmp_path: Path) -> None:
    fake_dll(tmp_path / "x86", MACHINES["x86"])
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "Karvel.dll").write_bytes(b"not a PE image")
    with pytest.raises(FileNotFoundError, match="no 64-bit Karvel.dll on PATH.*KARVEL_LIBRARY"):
        choose_library("win32", 64, {"PATH": f"{tmp_path / 'other'};{tmp_path / 'x86'}"})

