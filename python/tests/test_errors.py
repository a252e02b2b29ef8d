"""The result-code table and the exceptions made from codes."""

from __future__ import annotations

import re

import pytest

from conftest import header_file
from karvel import RESULT_CODES, KarvelError, KarvelNotFoundError, KarvelTimeoutError, code_name
from karvel.errors import error_for


def test_table_is_the_list_of_karvel_codes_h() -> None:
    # karvel_codes.h holds the project's one list; karvel.h and karvel.hpp are made from it.
    source = header_file().with_name("karvel_codes.h").read_text()
    listed = {int(value): (name, text) for name, value, text in re.findall(r'XX\((ERR_\w+), (-\d+), "([^"]*)"\)', source)}
    assert len(listed) == 46
    assert RESULT_CODES == listed
    unknown = re.search(r'info->description : "([^"]*)"', header_file().with_name("karvel.hpp").read_text())[1]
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
