"""Every configuration key is named once, in the key table's header; the code
refers to it by its constant, so a misspelt key cannot compile."""
import re
from pathlib import Path

SRC = Path(__file__).resolve().parents[2] / "src"
HEADER = SRC / "core" / "config_keys.h"


def key_constants():
    return dict(re.findall(r'inline constexpr const char\* (k\w+) = "([A-Z][A-Z0-9_]*)";', HEADER.read_text()))


def test_no_key_name_is_written_outside_the_key_table():
    names = set(key_constants().values())
    assert len(names) > 50, "the constants were not found"
    literal = re.compile(r'"(' + "|".join(sorted(names, key=len, reverse=True)) + r')"')
    found = [f"{path.relative_to(SRC)}:{n}: {line.strip()}"
             for path in sorted(SRC.rglob("*")) if path.suffix in (".cpp", ".h") and path != HEADER
             for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1) if literal.search(line)]
    assert found == []


def test_every_key_has_one_constant_and_one_row():
    constants = key_constants()
    assert len(set(constants.values())) == len(constants), "two constants name one key"
    table = (SRC / "core" / "config_keys.cpp").read_text(encoding="utf-8")
    rows = re.findall(r"^\s*\{keyname::(k\w+),", table, re.M)
    assert sorted(rows) == sorted(constants)
