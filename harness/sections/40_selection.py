

# ---------------------------------------------------------------------------
# Selection: keyword (-k) and mark (-m) expressions matched against a test's
# names and marks.
#
# The expressions come from the command line and are evaluated by a small
# interpreter over their syntax tree, never by eval: only names, True and
# False, and/or/not, parentheses and comparisons are understood. Anything
# else (attributes, subscripts, calls, other literals ...) makes the
# expression match nothing, as a syntax error does.
# ---------------------------------------------------------------------------

_TERM_PATTERN = _LazyPattern(r"[A-Za-z_][A-Za-z0-9_]*")
_EXPRESSION_WORDS = frozenset(("and", "or", "not", "True", "False"))

# Keyed by the operator node's class name, so that defining the table
# does not import the parser.
_COMPARISONS = {
    "Eq": lambda a, b: a == b,
    "NotEq": lambda a, b: a != b,
    "Lt": lambda a, b: a < b,
    "LtE": lambda a, b: a <= b,
    "Gt": lambda a, b: a > b,
    "GtE": lambda a, b: a >= b,
    "Is": lambda a, b: a is b,
    "IsNot": lambda a, b: a is not b,
    "In": lambda a, b: a in b,
    "NotIn": lambda a, b: a not in b,
}


class _UnsupportedExpression(Exception):
    pass


def _extract_terms(expr):
    return set(_TERM_PATTERN.findall(expr))


def _check_expression(node):
    if isinstance(node, _ast.BoolOp):
        for value in node.values:
            _check_expression(value)
    elif isinstance(node, _ast.UnaryOp) and isinstance(node.op, _ast.Not):
        _check_expression(node.operand)
    elif isinstance(node, _ast.Compare):
        _check_expression(node.left)
        for comparator in node.comparators:
            _check_expression(comparator)
    elif isinstance(node, _ast.Name):
        pass
    elif isinstance(node, _ast.Constant) and (node.value is True or node.value is False):
        pass
    else:
        raise _UnsupportedExpression(type(node).__name__)


def _evaluate_expression(node, values):
    # Mirrors Python's own evaluation order, short-circuits included.
    if isinstance(node, _ast.BoolOp):
        is_and = isinstance(node.op, _ast.And)
        result = None
        for value in node.values:
            result = _evaluate_expression(value, values)
            if bool(result) != is_and:
                return result
        return result
    if isinstance(node, _ast.UnaryOp):
        return not _evaluate_expression(node.operand, values)
    if isinstance(node, _ast.Compare):
        left = _evaluate_expression(node.left, values)
        for op, comparator in zip(node.ops, node.comparators):
            right = _evaluate_expression(comparator, values)
            if not _COMPARISONS[type(op).__name__](left, right):
                return False
            left = right
        return True
    if isinstance(node, _ast.Name):
        return values[node.id]
    return node.value


def _evaluate_selection(expr, bind):
    """Truth of `expr` with each term bound by bind(term); False for an
    expression that does not parse, uses anything beyond the supported
    forms, or fails to evaluate."""
    try:
        # Leading blanks and tabs are allowed, as in any expression typed
        # after an option.
        tree = _parse_syntax(expr.lstrip(" \t"), "<unknown>", "eval")
        _check_expression(tree.body)
        values = {term: bind(term) for term in _extract_terms(expr) - _EXPRESSION_WORDS}
        return bool(_evaluate_expression(tree.body, values))
    except Exception:
        return False


def match_keyword(expr, test_name, extra_names):
    if not expr:
        return True
    try:
        haystack = [test_name.lower()] + [name.lower() for name in extra_names]
    except Exception:
        return False
    return _evaluate_selection(
        expr, lambda term: any(term.lower() in name for name in haystack))


def match_markexpr(expr, marks):
    if not expr:
        return True
    try:
        present = set(marks)
    except Exception:
        return False
    return _evaluate_selection(expr, lambda term: term in present)
