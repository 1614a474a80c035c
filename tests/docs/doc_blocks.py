"""The fenced blocks of the documentation that are marked runnable, so a test can run them.

A block is runnable when its fence's info string is a language followed by the word `runnable`,
optionally followed by options for the simulated controller it runs against:

    ```cpp runnable
    ```sh runnable --slave 1-3

A `cpp` block is a whole program, given the simulator's port as its first argument; so is a
`python` block; an `sh` block finds the port in $PORT and $ZENTRAVO_PORT. When the block is
followed by a paragraph whose last word is `prints` and then an indented block, that is what the
block must write (standard output and standard error together), exactly.

Used as a program, it writes each block of the files given to OUTDIR (and what it must print, to
NAME.out) and prints one line per block for CMake:
NAME|LANGUAGE|FILE:LINE|SIMULATOR OPTIONS (separated by spaces)|1 when NAME.out was written, else 0
"""

import os
import re
import sys

LANGUAGES = {"cpp": "cpp", "sh": "sh", "python": "py"}
FENCE = re.compile(r"^( {0,3})(```+|~~~+)(.*)$")


class Block:
    def __init__(self, path, line, language, options, text, expected=None):
        self.path = path
        self.line = line
        self.language = language
        self.options = options
        self.text = text
        self.expected = expected  # what it must print, or None

    @property
    def where(self):
        return f"{self.path}:{self.line}"

    @property
    def name(self):
        return re.sub(r"[^A-Za-z0-9]+", "_", f"{self.path}_{self.line}").strip("_")


def blocks(path, shown_as=None):
    """The runnable blocks of the Markdown file `path`, in order; `shown_as` names it in errors."""
    shown = shown_as or path
    found = []
    fence = None
    with open(path, encoding="utf-8") as source:
        lines = source.read().split("\n")
    for number, line in enumerate(lines, 1):
        match = FENCE.match(line)
        if fence is None:
            if not match:
                continue
            indent, marker, info = match.groups()
            words = info.split()
            fence = (marker, indent, number, words, [])
            continue
        marker, indent, start, words, body = fence
        if match and match.group(2).startswith(marker) and not match.group(3).strip():
            if "runnable" in words:
                if len(words) < 2 or words[1] != "runnable" or words[0] not in LANGUAGES:
                    raise ValueError(f"{shown}:{start}: a runnable block's fence is ```LANGUAGE runnable "
                                     f"[SIMULATOR OPTION...] with LANGUAGE one of {', '.join(LANGUAGES)}")
                found.append(Block(shown, start, words[0], words[2:], "\n".join(body) + "\n",
                                   expected_output(lines, number)))
            fence = None
            continue
        body.append(line[len(indent):] if line.startswith(indent) else line)
    if fence is not None:
        raise ValueError(f"{shown}:{fence[2]}: a fenced block that is never closed")
    return found


def expected_output(lines, closing):
    """The indented block after a paragraph ending in `prints` that follows the fence closed on
    line `closing` (1-based), dedented; None when there is none."""
    at = closing
    while at < len(lines) and not lines[at].strip():
        at += 1
    paragraph = at
    while at < len(lines) and lines[at].strip():
        at += 1
    # An indented block needs a blank line before it; without one it would go on the paragraph.
    if at == paragraph or lines[at - 1].split()[-1].rstrip(":") != "prints":
        return None
    while at < len(lines) and not lines[at].strip():
        at += 1
    taken = []
    while at < len(lines) and (lines[at].startswith("    ") or not lines[at].strip()):
        taken.append(lines[at][4:])
        at += 1
    while taken and not taken[-1].strip():
        taken.pop()
    if not taken:
        return None
    return "\n".join(taken) + "\n"


def write_if_changed(path, text):
    # An unchanged block keeps its time stamp, so a new configure run rebuilds nothing.
    try:
        with open(path, encoding="utf-8") as old:
            if old.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as target:
        target.write(text)


def main(argv):
    if len(argv) < 4:
        print("usage: doc_blocks.py ROOT OUTDIR FILE...  (FILE relative to ROOT)", file=sys.stderr)
        return 2
    root, outdir, files = argv[1], argv[2], argv[3:]
    os.makedirs(outdir, exist_ok=True)
    written = set()
    try:
        for relative in files:
            for block in blocks(os.path.join(root, relative), relative):
                if any("|" in option for option in block.options):
                    raise ValueError(f"{block.where}: a simulator option with '|'")
                out = os.path.join(outdir, f"{block.name}.{LANGUAGES[block.language]}")
                text = block.text
                if block.language == "cpp":
                    # The compiler's messages then name the line of the documentation.
                    text = f'#line {block.line + 1} "{os.path.join(root, relative)}"\n' + text
                write_if_changed(out, text)
                written.add(out)
                if block.expected is not None:
                    written.add(os.path.join(outdir, f"{block.name}.out"))
                    write_if_changed(os.path.join(outdir, f"{block.name}.out"), block.expected)
                print("|".join([block.name, block.language, block.where, " ".join(block.options),
                                "0" if block.expected is None else "1"]))
        # Blocks that moved or went leave nothing behind.
        for entry in os.listdir(outdir):
            if os.path.join(outdir, entry) not in written:
                os.remove(os.path.join(outdir, entry))
    except (OSError, ValueError) as error:
        print(f"doc_blocks.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
