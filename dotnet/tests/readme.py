#!/usr/bin/env python3
"""The README's five lines of C# as a program: writes it, and checks what it
printed against what the README's comment says it prints.

    readme.py write README.md OUT.cs
    readme.py check README.md PRINTED.txt
"""
import re
import sys


def block(readme):
    with open(readme, encoding="utf-8") as f:
        m = re.search(r"```csharp\n(.*?)```", f.read(), re.S)
    lines = m.group(1).splitlines()
    assert len(lines) == 5, "the README's C# is %d lines, not five" % len(lines)
    return lines


def main(argv):
    lines = block(argv[2])
    if argv[1] == "write":
        usings = [l for l in lines if re.match(r"using \w[\w.]*;$", l)]
        body = [l for l in lines if l not in usings]
        with open(argv[3], "w", encoding="utf-8") as f:
            f.write("using System;\n%s\ninternal static class ReadMe\n{\n    private static void Main()\n    {\n%s\n"
                    "    }\n}\n" % ("\n".join(usings), "\n".join("        " + l for l in body)))
        return 0
    # Each commented WriteLine: what it prints begins with the comment's text (up to "...").
    said = [re.search(r"// (.*?)(?: \.\.\.)?$", l).group(1) for l in lines if "Console.WriteLine" in l]
    with open(argv[3], encoding="utf-8") as f:
        printed = f.read().splitlines()
    if len(printed) != len(said) or not all(p.startswith(s) for p, s in zip(printed, said)):
        print("readme: the README says %r, the program printed %r" % (said, printed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
