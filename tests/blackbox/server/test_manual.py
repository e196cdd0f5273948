"""hashsift-server(8) against the program's own help: every option of its
option lines (not the synopsis) is described in the page, with its value."""

from manual_pages import help_options, missing_from_page, page_options, page_source
from server_harness import run_server

# "  -a ADDRESS       numeric IPv4 ...", "  -v, --version    show ..."
OPTION_LINE = r"  (?P<names>-\S+(?:, --\S+)*)(?: (?P<value>[A-Z]+))?(?: {2,}|$)"


def test_every_option_of_the_help_is_in_the_manual_page():
    code, out, _ = run_server(["-h"])
    assert code == 0
    listed = help_options(out, OPTION_LINE)
    assert (("-a",), "ADDRESS") in listed and (("-v", "--version"), None) in listed, listed
    assert missing_from_page(listed, page_options(page_source("hashsift-server.8"))) == []


def test_the_check_names_what_a_page_lacks():
    page = "\n".join([
        ".SH SYNOPSIS", ".TP", ".BI \\-o \" INDEX\"",  # not the OPTIONS section
        ".SH OPTIONS", ".TP", ".BI \\-a \" ADDRESS\"", "Text.",
        ".TP", ".BI \\-p \" NUMBER\"", "Text.",
        ".TP", ".B \\-v", "Text.",
        ".TP", ".BR \\-h \", \" \\-\\-help", "Text.",
        ".SH EXIT STATUS", ".TP", ".B \\-q",
    ])
    listed = [(("-a",), "ADDRESS"), (("-p",), "PORT"), (("-o",), "INDEX"), (("-q",), None),
              (("-v", "--version"), None), (("-h", "--help"), None)]
    assert missing_from_page(listed, page_options(page)) == ["-p PORT", "-o INDEX", "-q", "-v, --version"]
