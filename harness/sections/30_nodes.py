

# ---------------------------------------------------------------------------
# Collection nodes, session configuration, option parser, reports, terminal reporter.
# ---------------------------------------------------------------------------
