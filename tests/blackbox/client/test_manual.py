"""hashsift(1) against the program's own help: every option of its option
lines (not the letters of its usage line) is described in the page."""

from client_harness import run_hashsift
from manual_pages import help_options, missing_from_page, page_options, page_source

# "        -U FILE: write unknown hashes to FILE"
OPTION_LINE = r"\s+(?P<names>-\S)(?: (?P<value>[A-Z]+))?: "


def test_every_option_of_the_help_is_in_the_manual_page():
    code, out, err = run_hashsift(["-h"])
    assert code == 0
    listed = help_options((out + err).decode(), OPTION_LINE)
    # The option lines were found, those with a value too.
    assert (("-h",), None) in listed and (("-U",), "FILE") in listed, listed
    assert missing_from_page(listed, page_options(page_source("hashsift.1"))) == []
