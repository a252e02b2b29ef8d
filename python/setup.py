"""The package's version is the library's: read from project(VERSION) in the tree's top CMakeLists.txt,
the one place that states it, or, in a source distribution made from here, from its PKG-INFO."""

import pathlib
import re

from setuptools import setup

here = pathlib.Path(__file__).resolve().parent


def tree_version() -> str:
    cmake = here.parent / "CMakeLists.txt"
    if cmake.is_file():
        found = re.search(r"project\(\s*Karvel\s+VERSION\s+([0-9.]+)", cmake.read_text())
        if found:
            return found.group(1)
    info = here / "PKG-INFO"
    if info.is_file():
        found = re.search(r"^Version: (\S+)$", info.read_text(), re.M)
        if found:
            return found.group(1)
    raise RuntimeError(f"no version: {cmake} has no project(Karvel VERSION ...)")


setup(version=tree_version())
