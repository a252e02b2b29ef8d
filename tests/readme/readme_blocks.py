"""The README's blocks that are meant to be run, as one shell script.

A fenced block after `<!-- readme-test: file NAME -->` is written to NAME;
one after `<!-- readme-test: run -->` is run as it stands, in order, in one
shell; one after `<!-- readme-test: output -->` is what the run block before
it prints last, line for line. Other blocks are left alone (they need a display,
run until Ctrl-C, or are not shell).

    python3 readme_blocks.py README.md OUT_DIR   # writes the files and OUT_DIR/readme.sh
"""

import pathlib
import re
import shlex
import sys

MARK = re.compile(r"^<!-- readme-test: (file (\S+)|run|output) -->$")


def blocks(text: str):
    """(mark, argument, body) for every marked fenced block."""
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        found = MARK.match(lines[i])
        i += 1
        if not found:
            continue
        if i >= len(lines) or not lines[i].startswith("```"):
            raise SystemExit(f"README line {i}: a readme-test mark not followed by a fenced block")
        end = lines.index("```", i + 1)
        yield found.group(1).split()[0], found.group(2), "\n".join(lines[i + 1 : end]) + "\n"
        i = end + 1


def main() -> None:
    readme, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    script = ["set -eu"]
    run = 0
    for mark, name, body in blocks(readme.read_text()):
        if mark == "file":
            (out / name).write_text(body)
        elif mark == "run":
            run += 1
            (out / f"block{run}.sh").write_text(body)
            script.append(f"echo '--- README block {run}' >&2")
            script.append(f"sh -eux ./block{run}.sh > block{run}.out")
            script.append(f"cat block{run}.out")
        else:
            (out / f"block{run}.expected").write_text(body)
            script.append(
                f"tail -n $(wc -l < block{run}.expected) block{run}.out | diff -u block{run}.expected -"
            )
    (out / "readme.sh").write_text("\n".join(script) + "\n")
    print(run)


if __name__ == "__main__":
    main()
