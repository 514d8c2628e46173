#!/usr/bin/env python3
"""Empties FFMpegFunc's (and FrameReader's) private state in an abidw ABI file.

The public header declares `struct Impl;` only and FFMpegFunc holds it behind one
pointer, so the layout of Impl and its member functions are the library's own
business. The debug
information still describes it, and abidiff (2.2) would report every change to it
as a change of FFMpegFunc; its suppression files cannot set it aside without
also hiding changes of FFMpegFunc itself. So the ABI stage compares ABI files in
which Impl is the same empty struct on both sides: what a host sees of it is a
declaration.

usage: opaque-impl.py IN.abi OUT.abi
"""
import re
import sys
import xml.etree.ElementTree as ET

# Impl's members are exported along with FFMpegFunc's (a nested class takes its
# visibility), but no host can name them: they are set aside too.
IMPL_SYMBOL = re.compile(r"^_ZN[KVRO]*6Talvix(10FFMpegFunc|11FrameReader)4Impl")
# The public classes that keep their state behind an Impl pointer. FFMpegFunc must
# be found; FrameReader is absent from libraries older than it.
OPAQUE_CLASSES = ("FFMpegFunc", "FrameReader")


def main(src, dst):
    tree = ET.parse(src)
    made_opaque = 0
    for ns in tree.iter("namespace-decl"):
        if ns.get("name") != "Talvix":
            continue
        for cls in ns.findall("class-decl"):
            if cls.get("name") not in OPAQUE_CLASSES:
                continue
            for member in cls.findall("member-type"):
                for impl in member.findall("class-decl"):
                    if impl.get("name") != "Impl":
                        continue
                    # Its data members, member functions and bases go; the
                    # types nested in it stay, as other parts of the file
                    # refer to them, but nothing public reaches them any more.
                    for child in list(impl):
                        if child.tag != "member-type":
                            impl.remove(child)
                    impl.set("size-in-bits", "8")
                    made_opaque += cls.get("name") == "FFMpegFunc"
    for symbols in list(tree.iter("elf-function-symbols")) + list(tree.iter("elf-variable-symbols")):
        for sym in list(symbols):
            if IMPL_SYMBOL.match(sym.get("name", "")):
                symbols.remove(sym)
    if made_opaque == 0:
        # Nothing found means the ABI file is not what this script expects (or
        # FFMpegFunc no longer has an Impl): a silent pass would hide that.
        sys.exit(f"{src}: no definition of Talvix::FFMpegFunc::Impl found")
    tree.write(dst, encoding="unicode")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
