#!/usr/bin/env python3
"""Every message the helper can print is in a documented list.

Usage: messages_test.py SOURCE_DIR

The lists are docs/messages.md, "Every message" (every `code span` in it),
and the DIAGNOSTICS section of man/quilmora-helper.8 (every bold or italic
text in it, italics standing for what is filled in). A message is documented
when it is in either of them; an entry that no code prints is allowed.

Two looks at helper/*.cpp:
  - every string literal that holds words (two letters with a space between)
    appears, as written, in some documented message: a word of the front
    end's contract cannot be added without a line in the lists;
  - every call that makes or extends a message (fail, Error, wrap,
    fileError, fatal, stop) is read as a form, literal text with gaps where
    anything else is added, and that form must fit inside one documented
    message: its texts there in order, the gaps over anything.

To add a message: write it into both lists, grouped with the messages a front
end tells the user the same way, with <placeholders> for what is filled in.
"""
import re
import sys
from pathlib import Path

# Literals with words in them that never reach a message, and why.
NOT_MESSAGES = {
    "start report": "names the pipe a tool's exec error comes back through; a failed read there is ignored",
    "not started": "a tool not started because a cancel came first: the cancel is told instead",
    "Inconsistent uncompressed size": "libarchive's own warning, matched to tell a size the zip headers disagree on",
    "Inconsistent compressed size": "libarchive's own warning, matched to tell a size the zip headers disagree on",
    "ZIP uncompressed data is wrong size": "libarchive's own warning, matched to tell a size the zip headers disagree on",
    "ZIP compressed data is wrong size": "libarchive's own warning, matched to tell a size the zip headers disagree on",
}

# Calls whose arguments make a message: the function, and how the arguments
# join ("{0}" is the first argument's form, "…" a gap).
MESSAGE_CALLS = {
    "fail": "{0}",
    "Error": "{0}",
    "stop": "{0}",
    "wrap": "{0}: …",
    "fileError": "{0} …: …",
    "fatal": "{0}{1}",
}

GAP = "\0"


def strip_comments(code):
    """C++ source with comments blanked, string and character literals kept."""
    out, i, n = [], 0, len(code)
    while i < n:
        if code.startswith("//", i):
            j = code.find("\n", i)
            i = n if j < 0 else j
        elif code.startswith("/*", i):
            j = code.find("*/", i + 2)
            i = n if j < 0 else j + 2
        elif code[i] in "\"'":
            j = skip_literal(code, i)
            out.append(code[i:j])
            i = j
        else:
            out.append(code[i])
            i += 1
    return "".join(out)


def skip_literal(code, i):
    quote, j = code[i], i + 1
    while j < len(code) and code[j] != quote:
        j += 2 if code[j] == "\\" else 1
    return j + 1


ESCAPES = {"n": "\n", "t": "\t", "\\": "\\", '"': '"', "'": "'", "0": "\0"}


def unescape(body):
    out, i = [], 0
    while i < len(body):
        if body[i] == "\\" and i + 1 < len(body):
            if body[i + 1] == "x":
                m = re.match(r"[0-9a-fA-F]+", body[i + 2:])
                out.append(chr(int(m.group(0), 16)))
                i += 2 + len(m.group(0))
                continue
            out.append(ESCAPES.get(body[i + 1], body[i + 1]))
            i += 2
        else:
            out.append(body[i])
            i += 1
    return "".join(out)


def literals(code):
    """(start, end, text) of each string literal, adjacent ones joined."""
    found = []
    for m in re.finditer(r'"(?:[^"\\\n]|\\.)*"', code):
        text = unescape(m.group(0)[1:-1])
        if found and not code[found[-1][1]:m.start()].strip():
            found[-1] = (found[-1][0], m.end(), found[-1][2] + text)
        else:
            found.append((m.start(), m.end(), text))
    return found


def arguments(code, open_paren):
    """The top-level arguments of the call whose "(" is at open_paren."""
    args, depth, start, i = [], 0, open_paren + 1, open_paren
    while i < len(code):
        c = code[i]
        if c in "\"'":
            i = skip_literal(code, i)
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append(code[start:i])
                return args
        elif c == "," and depth == 1:
            args.append(code[start:i])
            start = i + 1
        i += 1
    return args


def form(expression):
    """The literal texts of an expression, with a gap for everything else."""
    pieces, last = [], 0
    for start, end, text in literals(expression):
        if expression[last:start].replace("+", "").strip():
            pieces.append(GAP)
        pieces.append(text)
        last = end
    if expression[last:].replace("+", "").strip():
        pieces.append(GAP)
    return "".join(pieces)


def message_forms(code):
    """(offset, form) of each call that makes or extends a message."""
    names = "|".join(MESSAGE_CALLS)
    for m in re.finditer(rf"(?<![\w.:>])(?:\.|->)?\b({names})\s*\(", code):
        name = m.group(1)
        if name == "wrap" and not m.group(0).startswith((".", "->")):
            continue
        args = arguments(code, m.end() - 1)
        if not args or not any('"' in a for a in args):
            continue  # passes on a message made elsewhere
        shape = MESSAGE_CALLS[name]
        parts = [form(a) for a in args]
        text = shape.replace("…", GAP)
        for k, part in enumerate(parts):
            text = text.replace("{%d}" % k, part)
        yield m.start(), re.sub(r"\{\d\}", "", text)


# --- the documented lists -------------------------------------------------

def page_entries(page):
    if not re.match(r"# Every message\n", page):
        sys.exit("docs/messages.md does not begin with '# Every message'")
    prose = re.sub(r"^```.*?^```", "", page, flags=re.M | re.S)  # examples are no list
    spans = re.findall(r"`([^`]+)`", prose)
    return [s.replace("\\|", "|") for s in spans]


def troff_text(args, fonts):
    """The words of a font-alternating macro (.BI, .IR, ...), italics as <x>."""
    words = re.findall(r'"((?:[^"]|"")*)"|(\S+)', args)
    out = []
    for k, (quoted, bare) in enumerate(words):
        word = inline(quoted if quoted or not bare else bare)
        font = fonts[k % len(fonts)]
        out.append(f"<{word}>" if font == "I" else word)
    return "".join(out)


def inline(text):
    text = re.sub(r"\\fI(.*?)\\f[PR]", r"<\1>", text)
    text = re.sub(r"\\f[BRP]", "", text)
    for troff, plain in ((r"\(rs", "\\"), (r"\(dq", '"'), (r"\-", "-"), (r"\~", " "), (r"\&", ""), (r"\e", "\\")):
        text = text.replace(troff, plain)
    return text


def man_entries(man):
    m = re.search(r"^\.SH DIAGNOSTICS\n(.*?)(?=^\.SH )", man, re.M | re.S)
    if not m:
        sys.exit("man/quilmora-helper.8 has no DIAGNOSTICS section")
    entries = []
    for line in m.group(1).splitlines():
        macro = re.match(r"\.(B|I|BI|IB|BR|RB|IR|RI)\s+(.*)", line)
        if macro:
            fonts = macro.group(1)
            entries.append(troff_text(macro.group(2), fonts if len(fonts) > 1 else fonts * 2))
    return entries


def fits(shape, entry):
    """Whether a form's texts are in `entry`, in order, gaps over anything."""
    parts = shape.split(GAP)
    pattern = ".+?".join(re.escape(p) for p in parts)
    return re.search(pattern, entry, re.S) is not None


def main():
    src = Path(sys.argv[1])
    entries = page_entries((src / "docs/messages.md").read_text()) + \
        man_entries((src / "man/quilmora-helper.8").read_text())
    problems = []
    for path in sorted((src / "helper").glob("*.cpp")):
        code = strip_comments(path.read_text())
        line = lambda offset: code.count("\n", 0, offset) + 1  # noqa: E731
        for offset, _, text in literals(code):
            if not re.search(r"[A-Za-z] +[A-Za-z]", text) or text.strip() in NOT_MESSAGES:
                continue
            if not any(text.strip() in e for e in entries):
                problems.append(f"{path.name}:{line(offset)}: the text {text.strip()!r}")
        for offset, shape in message_forms(code):
            if any(text in shape for text in NOT_MESSAGES):
                continue
            if not any(fits(shape, e) for e in entries):
                shown = shape.replace(GAP, "<…>")
                problems.append(f"{path.name}:{line(offset)}: the message {shown!r}")
    if problems:
        print("In no documented list (docs/messages.md, man page DIAGNOSTICS):")
        for p in problems:
            print("  " + p)
        print("Add each to both lists, in the group of messages a front end tells the same way.")
        return 1
    print(f"messages: every text and form in helper/ is among {len(entries)} documented entries")
    return 0


if __name__ == "__main__":
    sys.exit(main())
