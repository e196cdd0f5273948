"""The options a program's help lists and those its manual page describes,
so that a suite can tell when the page falls behind the program.

An option is (names, value): names such as ("-v", "--version"), value the
word its help shows for the value ("FILE"), or None.
"""

import os
import re

PACKAGING = os.path.join(os.path.dirname(__file__), "..", "..", "packaging")


def page_source(name):
    """The page's roff source in packaging/ ("hashsift.1")."""
    with open(os.path.join(PACKAGING, name), encoding="utf-8") as page:
        return page.read()


def help_options(text, pattern):
    """The options of the help text's option lines: every line that `pattern`
    matches from its start, with groups `names` ("-v, --version") and
    `value` (may be missing)."""
    options = []
    for line in text.splitlines():
        found = re.match(pattern, line)
        if found:
            names = tuple(name.strip() for name in found.group("names").split(","))
            options.append((names, found.group("value")))
    return options


def _roff_words(arguments):
    """A macro line's arguments: split at spaces, a double-quoted argument
    kept whole ("" inside it is one quote)."""
    words = re.findall(r'"((?:[^"]|"")*)"|(\S+)', arguments)
    return [quoted.replace('""', '"') if quoted or not bare else bare for quoted, bare in words]


def _plain(roff):
    """Roff text as a reader sees it, without font changes."""
    text = re.sub(r"\\f(\[[^\]]*\]|\(..|.)", "", roff)
    return text.replace("\\-", "-").replace("\\&", "").replace("\\ ", " ").replace("\\e", "\\")


def page_options(source):
    """The options described in the page's OPTIONS section: the tag of every
    .TP item there, as the reader sees it ("-v, --version", "-a ADDRESS")."""
    options = []
    section = None
    lines = source.splitlines()
    for at, line in enumerate(lines):
        if line.startswith(".SH"):
            section = " ".join(_roff_words(line[3:]))
        elif section == "OPTIONS" and line.strip() == ".TP" and at + 1 < len(lines):
            tag = lines[at + 1]
            if tag.startswith("."):
                macro, _, arguments = tag.partition(" ")
                # .B and .I words are spaced; the alternating macros (.BI, .BR...) join theirs.
                joiner = " " if macro in (".B", ".I") else ""
                tag = joiner.join(_roff_words(arguments))
            words = _plain(tag).replace(",", " ").split()
            names = tuple(word for word in words if word.startswith("-"))
            values = [word for word in words if not word.startswith("-")]
            options.append((names, values))
    return options


def missing_from_page(help_list, page_list):
    """The help's options that no item of the page describes with all their
    names and their value word, as "-a ADDRESS"."""
    missing = []
    for names, value in help_list:
        described = any(set(names) <= set(page_names) and (value is None or value in page_values)
                        for page_names, page_values in page_list)
        if not described:
            missing.append(", ".join(names) + (f" {value}" if value else ""))
    return missing
