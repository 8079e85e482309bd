"""Joins the harness sections into one module text and writes a C++ source
holding that text and its compiled, marshalled code object, so that the
executable starts without compiling the harness. The code is only used when
the embedded interpreter's bytecode magic matches the one recorded here;
otherwise the text is compiled at run time."""

import importlib.util
import marshal
import pathlib
import sys


def main():
    out, sections_dir = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    text = "".join(p.read_text(encoding="utf-8")
                   for p in sorted(sections_dir.glob("*.py")))
    # The interpreter sees one newline before the text; tracebacks count it.
    code = compile("\n" + text, "vellorand_helper.py", "exec")
    data = marshal.dumps(code)
    magic = importlib.util.MAGIC_NUMBER

    def byte_rows(blob):
        for i in range(0, len(blob), 24):
            yield "".join(f"{b},".ljust(4) for b in blob[i:i + 24]).rstrip()

    delim = "VLR_HARNESS"
    if ")" + delim in text:
        sys.exit("harness text contains the raw-string delimiter")
    raw = bytes(text, "utf-8")
    pieces = []
    for i in range(0, len(raw), 60000):
        chunk = raw[i:i + 60000].decode("utf-8", "surrogateescape")
        pieces.append(f'R"{delim}({chunk}){delim}"')
    source = "\n".join([
        "// Generated from harness/sections at build time. Do not edit.",
        "#include <cstddef>",
        "namespace vellorand::harness {",
        "extern const char kHarnessText[];",
        "const char kHarnessText[] =",
        "\n".join(pieces) or '""',
        ";",
        "extern const unsigned char kHarnessCode[];",
        "const unsigned char kHarnessCode[] = {",
        "\n".join(byte_rows(data)),
        "};",
        "extern const std::size_t kHarnessCodeSize;",
        f"const std::size_t kHarnessCodeSize = {len(data)};",
        "extern const long kHarnessMagic;",
        f"const long kHarnessMagic = {int.from_bytes(magic, 'little')}L;",
        "}  // namespace vellorand::harness",
        "",
    ])
    tmp = out.with_suffix(".tmp")
    tmp.write_text(source, encoding="utf-8", errors="surrogateescape")
    if not out.exists() or out.read_bytes() != tmp.read_bytes():
        tmp.replace(out)
    else:
        tmp.unlink()


if __name__ == "__main__":
    main()
