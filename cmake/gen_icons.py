#!/usr/bin/env python3
"""Writes app/icons.hpp: one UTF-8 string constant per icon name listed in icons.txt, taken from the icon
font's own name-to-code-point table, and the list of those code points for the font atlas.

    gen_icons.py codepoints.json icons.txt out/icons.hpp
"""
import json
import os
import sys


def main():
    codepoints_path, names_path, out_path = sys.argv[1:4]
    with open(codepoints_path, encoding="utf-8") as f:
        table = json.load(f)
    names = []
    with open(names_path, encoding="utf-8") as f:
        for raw in f:
            line = raw.split("#", 1)[0].strip()
            if line and line not in names:
                names.append(line)
    missing = [n for n in names if n not in table]
    if missing:
        sys.stderr.write("icons.txt names icons the font does not have: %s\n" % ", ".join(missing))
        return 1
    lines = [
        "// Generated from the icon font's code point table and libs/app/icons.txt; do not edit.",
        "#pragma once",
        "",
        "#include <string_view>",
        "",
        "namespace plenk::icons {",
        "",
    ]
    for n in names:
        cp = table[n]
        utf8 = chr(cp).encode("utf-8")
        lit = "".join("\\x%02x" % b for b in utf8)
        ident = n.replace("-", "_")
        if ident[0].isdigit():
            ident = "i_" + ident
        lines.append('inline constexpr const char %s[] = "%s";  // U+%04X' % (ident, lit, cp))
    lines += [
        "",
        "// Every code point above, for the font atlas.",
        "inline constexpr unsigned int used_codepoints[] = {",
    ]
    lines += ["    0x%04X," % table[n] for n in names]
    lines += ["};", ""]
    lines += [
        "// The glyph of an icon by its name; empty for a name not listed.",
        "inline constexpr const char* by_name(std::string_view name) {",
    ]
    for n in names:
        ident = n.replace("-", "_")
        if ident[0].isdigit():
            ident = "i_" + ident
        lines.append('    if (name == "%s") return %s;' % (n, ident))
    lines += ['    return "";', "}", "", "}  // namespace plenk::icons", ""]
    text = "\n".join(lines)
    os.makedirs(os.path.dirname(out_path), exist_ok=True)
    old = None
    if os.path.exists(out_path):
        with open(out_path, encoding="utf-8") as f:
            old = f.read()
    if old != text:
        with open(out_path, "w", encoding="utf-8") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
