"""The result-code table and the exceptions made from codes."""

from __future__ import annotations

import re

import pytest

from conftest import header_file
from karvel import RESULT_CODES, KarvelError, KarvelNotFoundError, KarvelTimeoutError, code_name
from karvel.errors import error_for


def test_table_holds_every_code_of_the_header_by_its_name() -> None:
    header = header_file().read_text()
    declared = {int(value): name for name, value in re.findall(r"\b(ERR_\w+)\s*=\s*(-\d+)", header)}
    assert len(declared) == 46
    assert {code: name for code, (name, _) in RESULT_CODES.items()} == declared
    assert all(description for _, description in RESULT_CODES.values())


def test_table_says_what_karvel_hpp_says() -> None:
    # karvel.hpp holds the project's one table of descriptions; the tool prints its texts.
    source = header_file().with_name("karvel.hpp").read_text()
    described = dict(re.findall(r'KARVEL_CODE_\((ERR_\w+), "([^"]*)"\)', source))
    assert dict(RESULT_CODES.values()) == described
    unknown = re.search(r'info->description : "([^"]*)"', source)[1]
    assert str(KarvelError(-9999)) == f"unknown (-9999): {unknown}"


@pytest.mark.parametrize(
    "code, cls, builtin, name",
    [
        (-101, KarvelTimeoutError, TimeoutError, "ERR_TIMEOUT_ONCONNECTION"),
        (-301, KarvelTimeoutError, TimeoutError, "ERR_TIMEOUT_ONREAD"),
        (-504, KarvelTimeoutError, TimeoutError, "ERR_UDP_TIMEOUT_ONREAD"),
        (-1008, KarvelNotFoundError, LookupError, "ERR_DEVICE_NOTFOUND"),
        (-1005, KarvelError, Exception, "ERR_ILLEGAL_INPUT_PARAMETER"),
        (-400, KarvelError, Exception, "ERR_ILLEGALSTATE_ONRELSEASE"),
        (-9999, KarvelError, Exception, "unknown"),
    ],
)
def test_error_class_and_text_by_code(code: int, cls: type, builtin: type, name: str) -> None:
    error = error_for(code, detail="at 192.168.1.10")
    assert type(error) is cls and isinstance(error, builtin) and isinstance(error, KarvelError)
    assert (error.code, error.name, code_name(code)) == (code, name, name)
    assert str(error).startswith(f"{name} ({code}): ") and str(error).endswith(": at 192.168.1.10")
