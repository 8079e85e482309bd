

# ---------------------------------------------------------------------------
# Collection from source: tests, marks, ids and fixtures read from the syntax tree; keyword and mark expressions.
# ---------------------------------------------------------------------------
