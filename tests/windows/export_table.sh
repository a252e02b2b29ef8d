#!/bin/sh
# Checks Karvel.dll from its headers and code: the export table holds
# exactly the twelve names, each function with arguments returns popping
# them (stdcall), and the DLL imports system DLLs only, no compiler runtime.
#   export_table.sh Karvel.dll karvel.def
set -eu
dll=$1
def=$2
objdump=i686-w64-mingw32-objdump

if [ ! -f "$dll" ]; then
  echo "$dll is not built: run 'make windows' first"
  exit 77
fi

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

expected="Dv_Close Dv_Get_DllVersion Dv_Get_IPAddress Dv_Get_PortNo Dv_InOut Dv_Input Dv_Open Dv_OpenEx Dv_Output Dv_Set_PortNo Gpio_InOuts _Dv_Set_IPAddress@12"
headers=$($objdump -p "$dll")
exported=$(echo "$headers" | awk '/\[Ordinal\/Name Pointer\] Table/ { on = 1; next } on && NF == 0 { on = 0 } on { print $NF }' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
[ "$exported" = "$expected" ] || fail "exports are [$exported], expected [$expected]"

for dll_name in $(echo "$headers" | awk '/DLL Name:/ { print $3 }'); do
  case $(echo "$dll_name" | tr 'A-Z' 'a-z') in
    kernel32.dll | msvcrt.dll | ws2_32.dll | shell32.dll | advapi32.dll | user32.dll) ;;
    *) fail "imports $dll_name, which is not a system DLL" ;;
  esac
done

# Each export's code: the symbol it maps to in karvel.def carries its
# argument bytes; the function must return with "ret $bytes".
code=$($objdump -d "$dll")
for symbol in $(sed -n 's/^[ \t]*[A-Za-z_@0-9]*[ \t]*=[ \t]*\([A-Za-z_0-9]*@[0-9]*\)[ \t]*$/\1/p' "$def"); do
  bytes=${symbol##*@}
  [ "$bytes" -gt 0 ] || continue
  returns=$(echo "$code" | awk -v label="<_$symbol>:" '$0 ~ label { on = 1; next } on && NF == 0 { exit } on && /\tret/ { print $NF }' | sort -u | tr '\n' ' ')
  want=$(printf '$0x%x ' "$bytes")
  [ "$returns" = "$want" ] || fail "_$symbol returns with [$returns], expected [$want]"
done

if [ $failed -ne 0 ]; then
  echo "$headers" | sed -n '/Export Address Table/,/^$/p;/DLL Name/p'
  exit 1
fi
echo "Karvel.dll: the twelve exports, stdcall returns, system imports only"
