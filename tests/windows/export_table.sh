#!/bin/sh
# Checks a Karvel.dll from its headers and code: the format of its width
# (PE32 or PE32+), an export table of exactly its names, and imports of
# system DLLs only, no compiler runtime. On 32-bit each function with
# arguments returns popping them (stdcall); on 64-bit the two names of
# Dv_Set_IPAddress lead to one function.
#   export_table.sh win32|win64 Karvel.dll Karvel.def
set -eu
arch=$1
dll=$2
def=$3
names="Dv_Close Dv_Get_DllVersion Dv_Get_IPAddress Dv_Get_PortNo Dv_InOut Dv_Input Dv_Open Dv_OpenEx Dv_Output"
case $arch in
  win32)
    objdump=i686-w64-mingw32-objdump
    format="010b (PE32)"
    expected="$names Dv_Set_PortNo Gpio_InOuts _Dv_Set_IPAddress@12"
    ;;
  win64)
    objdump=x86_64-w64-mingw32-objdump
    format="020b (PE32+)"
    expected="$names Dv_Set_IPAddress Dv_Set_PortNo Gpio_InOuts _Dv_Set_IPAddress@12"
    ;;
  *)
    echo "usage: export_table.sh win32|win64 Karvel.dll Karvel.def" >&2
    exit 2
    ;;
esac

if [ ! -f "$dll" ]; then
  echo "$dll is not built: run 'make windows' first"
  exit 77
fi

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

headers=$($objdump -p "$dll")
magic=$(echo "$headers" | awk '$1 == "Magic" { print $2, $3; exit }')
[ "$magic" = "$format" ] || fail "format is [$magic], expected [$format]"

# Export name and the RVA of its function, one pair a line, by name.
# The lines read "[   0] +base[   1] 16b0 Export RVA" and "[   0] Dv_Close",
# both led by the unbiased ordinal.
table=$(echo "$headers" | awk '
  /^Export Address Table -- Ordinal Base/ { addresses = 1; next }
  addresses && NF == 0 { addresses = 0 }
  addresses { gsub(/[][]/, " "); rva[$1] = $4 }
  /\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
  names && NF == 0 { names = 0 }
  names { gsub(/[][]/, " "); print $NF, rva[$1] }' | LC_ALL=C sort)
exported=$(echo "$table" | awk '{ print $1 }' | tr '\n' ' ' | sed 's/ $//')
[ "$exported" = "$expected" ] || fail "exports are [$exported], expected [$expected]"

for dll_name in $(echo "$headers" | awk '/DLL Name:/ { print $3 }'); do
  case $(echo "$dll_name" | tr 'A-Z' 'a-z') in
    kernel32.dll | msvcrt.dll | ws2_32.dll | shell32.dll | advapi32.dll | user32.dll) ;;
    *) fail "imports $dll_name, which is not a system DLL" ;;
  esac
done

if [ "$arch" = win32 ]; then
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
else
  plain=$(echo "$table" | awk '$1 == "Dv_Set_IPAddress" { print $2 }')
  decorated=$(echo "$table" | awk '$1 == "_Dv_Set_IPAddress@12" { print $2 }')
  [ -n "$plain" ] && [ "$plain" = "$decorated" ] ||
    fail "Dv_Set_IPAddress at [$plain], _Dv_Set_IPAddress@12 at [$decorated]: expected one function"
fi

if [ $failed -ne 0 ]; then
  echo "$headers" | sed -n '/Magic/p;/Export Address Table/,/^$/p;/DLL Name/p'
  exit 1
fi
echo "Karvel.dll ($arch): $format, the exports [$exported], system imports only"
