

# ---------------------------------------------------------------------------
# The functions that the driver calls, by the names it calls them; the
# driver declares the same names, with the number of arguments it passes
# to each, in one header of its own, and a unit test checks that the two
# agree. Everything else here is the harness's own.
# ---------------------------------------------------------------------------

_DRIVER_ENTRIES = (
    "_begin_entry",
    "_ensure_vellorand_module",
    "_reset_hooks",
    "should_ignore_collect",
    "discover_with_hooks",
    "match_keyword",
    "match_markexpr",
    "list_fixtures",
    "fixtures_per_test",
    "load_module",
    "begin_test_session",
    "collection_in_parts",
    "note_collected_part",
    "apply_collection_hooks",
    "run_test_marshaled",
    "finish_test_session",
)
