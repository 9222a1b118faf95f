"""tools/check-sources: which texts it reports, file kind by file kind.

The forbidden words are assembled at run time, so that this file passes the
check itself.
"""
import codecs
import pathlib
import subprocess

import pytest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "tools" / "check-sources"

NOTE = "TO" "DO"
REF_DOC = "spec" ".md"
REF_PART = "Part " "6.2"
REF_LINE = "L" "2399"
REF_PHRASE = codecs.decode("gur fcrpvsvpngvba", "rot13")
REF_WORD = REF_PHRASE.split()[1]
PRODUCT = codecs.decode("jtrg", "rot13")
PRODUCT_RC = codecs.decode("jtrgep", "rot13")

CASES = [
    # C++: comments are checked for work notes, strings and raw strings are not.
    ("a.cpp", f'int a;  // {NOTE}: tidy\nconst char *s = "{NOTE} in a message // not a comment";\n',
     [f"1:{NOTE}"]),
    ("b.h", "/* kept as it is\n   for now */\nint b;\n", ["2:for now"]),
    ("c.cpp", 'auto r = R"(// stub in a raw string)";\nchar q = \'"\';  // a stub\n', ["2:stub"]),
    ("d.cpp", "// Reads the body until the cookie\n// work lands.\n", ["1:until the cookie work lands"]),
    ("e.cpp", 'char t[] = "/tmp/x-XXXXXX";  // a mkstemp template\n', []),
    # References and product names count anywhere, strings included.
    ("f.cpp", f'const char *r = "{REF_DOC}";\nint x;  // as {REF_PART} says, {REF_LINE}\n',
     [f"1:{REF_DOC}", f"2:{REF_LINE}", f"2:{REF_PART}"]),
    ("g.cpp", f'int {PRODUCT.upper()}_count;\nconst char *n = "{PRODUCT_RC}";\nint {PRODUCT}ish;\n',
     [f"1:{PRODUCT.upper()}", f"2:{PRODUCT_RC}"]),
    # Python: comments and docstrings, not other strings.
    ("h.py", f'"""Module with a placeholder."""\nx = "{NOTE}"  # not yet done\n',
     ["1:placeholder", "2:not yet"]),
    # Shell and other "#" files: a "#" inside quotes starts no comment.
    ("i.sh", "#!/bin/bash\necho \"# for now\"  # seam here\n", ["2:seam"]),
    # Documentation: every line counts.
    ("j.md", f"# Notes\nSee {REF_PHRASE}; work in progress.\n",
     [f"2:{REF_WORD}", "2:work in progress"]),
    ("k.cpp", "// Reads one line; returns its length.\nint k();\n", []),
    # The word counts alone too, in a message as much as in a comment.
    ("l.cpp", f'puts("Invalid style {REF_WORD} %s");\n', [f"1:{REF_WORD}"]),
]


@pytest.mark.parametrize("name,text,expected", CASES, ids=[c[0] for c in CASES])
def test_reports_each_hit_with_its_line(tmp_path, name, text, expected):
    path = tmp_path / name
    path.write_text(text)
    run = subprocess.run(["/usr/bin/python3", str(CHECK), str(path)], capture_output=True, text=True)
    assert run.stdout.splitlines() == [f"{path}:{hit}" for hit in expected]
    assert run.returncode == (1 if expected else 0)


def test_the_project_tree_is_walked_from_any_directory(tmp_path):
    # Without arguments the check reads the repository's own files; a hit in
    # them is reported with its path relative to the repository.
    run = subprocess.run(["/usr/bin/python3", str(CHECK)], capture_output=True, text=True, cwd=tmp_path)
    for line in run.stdout.splitlines():
        assert not line.startswith("/"), line
        assert (CHECK.parents[1] / line.split(":", 1)[0]).is_file(), line
