#!/usr/bin/env python3
"""Writes help/help.rtf, the user guide the help window shows, from help/help.txt.

help.txt is UTF-8 with a light markup, one block per paragraph, blocks separated by blank lines:
  # Title            the guide's title
  ## Heading         a section heading
  ### Heading        a subsection heading
  - item             a bulleted item (one per line)
  1. item            a numbered item (one per line)
      code           a line set in a fixed-width font (four leading spaces)
  other lines        a paragraph of text; lines of one paragraph are joined with a space
Inside text, **bold** and `fixed` mark words.

The RTF uses code page 1251: Cyrillic letters are written as \\'hh escapes, characters outside the
code page as \\uN with a '?' for readers that do not know \\u. Run it after changing help.txt and
commit both files.
"""
import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent

HEADER = (
    r"{\rtf1\ansi\ansicpg1251\deff0\deflang1049"
    r"{\fonttbl{\f0\fswiss\fcharset204 Arial;}{\f1\fmodern\fcharset204 Courier New;}}"
    "\n"
    r"{\colortbl;\red0\green0\blue128;\red128\green0\blue0;}"
    "\n"
    r"{\*\generator help/make_help.py;}\viewkind4\uc1"
    "\n"
)

BODY = r"\pard\sa100\plain\f0\fs20 "
TITLE = r"\pard\qc\sb60\sa200\plain\f0\fs36\b\cf1 "
HEADING = r"\pard\keepn\sb240\sa100\plain\f0\fs28\b\cf1 "
SUBHEADING = r"\pard\keepn\sb160\sa60\plain\f0\fs22\b "
ITEM = r"\pard\fi-240\li480\tx480\sa60\plain\f0\fs20"
CODE = r"\pard\li240\sa0\plain\f1\fs16"


def escape(text):
    out = []
    for ch in text:
        if ch in "\\{}":
            out.append("\\" + ch)
        elif ord(ch) < 0x80:
            out.append(ch)
        else:
            try:
                byte = ch.encode("cp1251")
                out.append("\\'%02x" % byte[0])
            except UnicodeEncodeError:
                code = ord(ch)
                if code > 0xFFFF:
                    raise SystemExit("character outside the 16-bit range: %r" % ch)
                out.append("\\u%d?" % (code if code < 0x8000 else code - 0x10000))
    return "".join(out)


def inline(text):
    """Text with **bold** and `fixed` runs."""
    out = []
    for part in re.split(r"(\*\*.+?\*\*|`.+?`)", text):
        if part.startswith("**") and part.endswith("**") and len(part) > 4:
            out.append(r"{\b " + escape(part[2:-2]) + "}")
        elif part.startswith("`") and part.endswith("`") and len(part) > 2:
            out.append(r"{\f1 " + escape(part[1:-1]) + "}")
        else:
            out.append(escape(part))
    return "".join(out)


def blocks(lines):
    block = []
    for line in lines:
        if line.strip():
            block.append(line.rstrip("\n"))
        elif block:
            yield block
            block = []
    if block:
        yield block


def convert(source):
    rtf = [HEADER]
    for block in blocks(source.splitlines()):
        first = block[0]
        if first.startswith("### "):
            rtf.append(SUBHEADING + escape(first[4:]) + r"\par" + "\n")
        elif first.startswith("## "):
            rtf.append(HEADING + escape(first[3:]) + r"\par" + "\n")
        elif first.startswith("# "):
            rtf.append(TITLE + escape(first[2:]) + r"\par" + "\n")
        elif first.startswith("    "):
            for i, line in enumerate(block):
                space = r"\sa120" if i == len(block) - 1 else ""
                rtf.append(CODE + space + " " + escape(line[4:]) + r"\par" + "\n")
        elif first.startswith("- ") or re.match(r"\d+\. ", first):
            for i, line in enumerate(block):
                numbered = re.match(r"(\d+\.) (.*)", line)
                mark, text = (numbered.group(1), numbered.group(2)) if numbered else (r"\bullet", line[2:])
                space = r"\sa120" if i == len(block) - 1 else ""
                rtf.append(ITEM + space + " " + mark + r"\tab " + inline(text) + r"\par" + "\n")
        else:
            rtf.append(BODY + inline(" ".join(line.strip() for line in block)) + r"\par" + "\n")
    rtf.append("}\n")
    return "".join(rtf)


def main():
    source = (HERE / "help.txt").read_text(encoding="utf-8")
    rtf = convert(source)
    rtf.encode("ascii")  # every character outside ASCII is escaped
    (HERE / "help.rtf").write_bytes(rtf.encode("ascii"))
    print("wrote", HERE / "help.rtf", len(rtf), "bytes", file=sys.stderr)


if __name__ == "__main__":
    main()
