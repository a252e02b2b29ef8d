#!/usr/bin/env python3
"""Prints the fault matrix as a Markdown table from the JSON reports of
fault_matrix_test (--gtest_output=json:FILE): fault, export, result code,
time taken and whether the library was ready again with no socket left.

    tests/faults/matrix_table.py include/karvel_codes.h REPORT.json...
"""
import json
import re
import sys

EXPORTS = {"Output": "Dv_Output", "Input": "Dv_Input", "InOut": "Dv_InOut", "GpioInOuts": "Gpio_InOuts",
           "GetIPAddress": "Dv_Get_IPAddress", "SetIPAddress": "Dv_Set_IPAddress"}


def code_names(header):
    names = {0: "0"}
    for name, value in re.findall(r"XX\((ERR_\w+),\s*(-?\d+)", open(header).read()):
        names[int(value)] = f"{value} `{name}`"
    return names


def main():
    names = code_names(sys.argv[1])
    rows = []
    for path in sys.argv[2:]:
        for suite in json.load(open(path))["testsuites"]:
            for case in suite["testsuite"]:
                fault, _, export = case["value_param"].rpartition("_")
                ok = not case.get("failures")
                code = names.get(int(case.get("code", 1)), case.get("code", "?"))
                rows.append((int(case.get("row", 0)), fault, EXPORTS.get(export, export), code, case.get("ms", "?"), ok))
    print("| Fault | Export | Result | ms | All checks held |")
    print("|---|---|---|---:|---|")
    for _, fault, export, code, ms, ok in sorted(rows):
        print(f"| {fault} | `{export}` | {code} | {ms} | {'yes' if ok else 'NO'} |")


if __name__ == "__main__":
    main()
