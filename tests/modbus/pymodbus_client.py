"""pymodbus' TCP client for the Modbus tests: one request per line of
output, so that the C++ test reads what a Python client sees.

  pymodbus_client.py PORT read TABLE UNIT ADDRESS COUNT   -> "values 1 0 1 ..." or "exception N"
  pymodbus_client.py PORT write TABLE UNIT ADDRESS VALUE  -> "ok" or "exception N"
  pymodbus_client.py PORT examples MODBUS.md              -> per field of the examples, tab-separated:
                                                             name, table, unit, address, value or "exception N"

TABLE: coils, discrete_inputs, input_registers, holding_registers.
"""
import re
import sys
import tomllib

import yaml
from pymodbus.client import ModbusTcpClient


def read(client, table, unit, address, count):
    call = {
        "coils": client.read_coils,
        "discrete_inputs": client.read_discrete_inputs,
        "input_registers": client.read_input_registers,
        "holding_registers": client.read_holding_registers,
    }[table]
    reply = call(address, count, slave=unit)
    if reply.isError():
        return None, getattr(reply, "exception_code", -1)
    values = reply.bits[:count] if table in ("coils", "discrete_inputs") else reply.registers
    return [int(v) for v in values], 0


def write(client, table, unit, address, value):
    if table == "coils":
        reply = client.write_coil(address, bool(value), slave=unit)
    else:
        reply = client.write_register(address, value, slave=unit)
    return getattr(reply, "exception_code", -1) if reply.isError() else 0


def fenced(text, language):
    """Every fenced block of that language."""
    return re.findall(r"```" + language + r"\n(.*?)```", text, re.S)


def example_fields(doc):
    """(name, table, unit, address, signed) of every field of the Telegraf
    and Home Assistant examples."""
    fields = []
    for block in fenced(doc, "toml"):
        config = tomllib.loads(block)
        for plugin in config.get("inputs", {}).get("modbus", []):
            for table in ("coils", "discrete_inputs", "input_registers", "holding_registers"):
                for f in plugin.get(table, []):
                    fields.append(("telegraf." + f["name"], table, plugin["slave_id"], f["address"][0],
                                   f.get("data_type", "").startswith("INT")))
    tables = {"coil": "coils", "discrete_input": "discrete_inputs", "input": "input_registers",
              "holding": "holding_registers"}
    for block in fenced(doc, "yaml"):
        for hub in yaml.safe_load(block).get("modbus", []):
            for s in hub.get("switches", []):
                verify = s.get("verify", {})
                fields.append(("ha." + s["name"], tables[verify.get("input_type", "coil")], s["slave"],
                               verify.get("address", s["address"]), False))
            for s in hub.get("binary_sensors", []):
                fields.append(("ha." + s["name"], tables[s.get("input_type", "coil")], s["slave"], s["address"], False))
            for s in hub.get("sensors", []):
                fields.append(("ha." + s["name"], tables[s.get("input_type", "holding")], s["slave"], s["address"],
                               s.get("data_type", "int16").startswith("int")))
    return fields


def main(argv):
    client = ModbusTcpClient("127.0.0.1", port=int(argv[1]), timeout=10, retries=0)
    if not client.connect():
        print("no connection")
        return 1
    command = argv[2]
    if command == "read":
        values, code = read(client, argv[3], int(argv[4]), int(argv[5]), int(argv[6]))
        print("exception %d" % code if values is None else "values " + " ".join(map(str, values)))
    elif command == "write":
        code = write(client, argv[3], int(argv[4]), int(argv[5]), int(argv[6]))
        print("exception %d" % code if code else "ok")
    elif command == "examples":
        with open(argv[3], encoding="utf-8") as f:
            for name, table, unit, address, signed in example_fields(f.read()):
                values, code = read(client, table, unit, address, 1)
                if values is None:
                    answer = "exception %d" % code
                else:
                    answer = str(values[0] - 65536 if signed and values[0] >= 32768 else values[0])
                print("\t".join([name, table, str(unit), str(address), answer]))
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
