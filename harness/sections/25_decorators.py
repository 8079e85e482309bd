

# ---------------------------------------------------------------------------
# Decorators read from the syntax tree: mark records, fixture decorators,
# parameter sets and the ids they give a test (test_x[2]).
# ---------------------------------------------------------------------------

_MARK_MODULES = ("pytest", "vellorand")


def _strip_calls(node):
    while isinstance(node, _ast.Call):
        node = node.func
    return node


def _extract_mark_name(decorator):
    node = _strip_calls(decorator)
    if not isinstance(node, _ast.Attribute):
        return None
    receiver = node.value
    if isinstance(receiver, _ast.Name) and receiver.id == "mark":
        return node.attr
    if (isinstance(receiver, _ast.Attribute) and receiver.attr == "mark"
            and isinstance(receiver.value, _ast.Name)
            and receiver.value.id in _MARK_MODULES):
        return node.attr
    return None


def _collect_marks(decorators):
    marks = []
    for decorator in decorators:
        name = _extract_mark_name(decorator)
        if name is not None:
            marks.append(name)
    return marks


def _is_fixture_decorator(decorator):
    node = _strip_calls(decorator)
    if isinstance(node, _ast.Name):
        return node.id == "fixture"
    if (isinstance(node, _ast.Attribute) and node.attr == "fixture"
            and isinstance(node.value, _ast.Name)
            and node.value.id in _MARK_MODULES):
        return True
    return _extract_mark_name(decorator) == "fixture"


def _is_fixture_function(func):
    return _any(_is_fixture_decorator(d) for d in func.decorator_list)


def _normalize_parametrize(decorator):
    if not isinstance(decorator, _ast.Call):
        return None
    callee = decorator.func
    if not (isinstance(callee, _ast.Attribute) and callee.attr == "parametrize"):
        return None
    if len(decorator.args) < 2 or not isinstance(decorator.args[1], _ast.List):
        return None
    return [f"[{idx}]" for idx in range(len(decorator.args[1].elts))]


def _parameter_ids(func):
    for decorator in func.decorator_list:
        ids = _normalize_parametrize(decorator)
        if ids:
            return ids
    return None


# Literals are evaluated by the rules of ast.literal_eval, written out over
# the interpreter's own node classes: a test may patch ast.literal_eval, or
# hide the ast module, while the marks and parameter values of another test
# are read, and the ast module costs a run that never needs it its import.
# The built-ins it needs are bound with the prelude's, for the same reason.
_REAL_TYPES = (_int, builtins.float)
_COMPLEX = builtins.complex
_NUMBER_TYPES = _REAL_TYPES + (_COMPLEX,)


def _literal_value(node):
    """ast.literal_eval(node) of a syntax node: a constant; a tuple, list,
    set or dict of literals; set(); a number with a sign; a real number
    plus or minus an imaginary one. ValueError for anything else."""
    if isinstance(node, _ast.Constant):
        return node.value
    if isinstance(node, _ast.Tuple):
        return _tuple([_literal_value(element) for element in node.elts])
    if isinstance(node, _ast.List):
        return [_literal_value(element) for element in node.elts]
    if isinstance(node, _ast.Set):
        return {_literal_value(element) for element in node.elts}
    if (isinstance(node, _ast.Call) and isinstance(node.func, _ast.Name)
            and node.func.id == "set" and node.args == node.keywords == []):
        return _set()
    if isinstance(node, _ast.Dict):
        if len(node.keys) != len(node.values):
            raise ValueError("malformed node or string")
        return {_literal_value(key): _literal_value(value)
                for key, value in _zip(node.keys, node.values)}
    if (isinstance(node, _ast.BinOp)
            and isinstance(node.op, (_ast.Add, _ast.Sub))):
        left = _signed_number_value(node.left)
        right = _number_value(node.right)
        if isinstance(left, _REAL_TYPES) and isinstance(right, _COMPLEX):
            if isinstance(node.op, _ast.Add):
                return left + right
            return left - right
    return _signed_number_value(node)


def _number_value(node):
    if (not isinstance(node, _ast.Constant)
            or type(node.value) not in _NUMBER_TYPES):
        raise ValueError("malformed node or string")
    return node.value


def _signed_number_value(node):
    if (isinstance(node, _ast.UnaryOp)
            and isinstance(node.op, (_ast.UAdd, _ast.USub))):
        operand = _number_value(node.operand)
        if isinstance(node.op, _ast.UAdd):
            return +operand
        return -operand
    return _number_value(node)


def _safe_literal_eval(node):
    try:
        if isinstance(node, _ast.Name):
            if node.id == "True":
                return True
            if node.id == "False":
                return False
            if node.id == "None":
                return None
            return getattr(builtins, node.id, None)
        if isinstance(node, _ast.Attribute):
            receiver = _safe_literal_eval(node.value)
            if receiver is None:
                return None
            return getattr(receiver, node.attr, None)
        return _literal_value(node)
    except Exception:
        return None


def _extract_mark_info(decorator):
    name = _extract_mark_name(decorator)
    if name is None:
        return None
    args = []
    kwargs = {}
    if isinstance(decorator, _ast.Call):
        args = [_safe_literal_eval(arg) for arg in decorator.args]
        for keyword in decorator.keywords:
            if keyword.arg is not None:
                kwargs[keyword.arg] = _safe_literal_eval(keyword.value)
    return {"name": name, "args": args, "kwargs": kwargs}


def _strip_param_id(name):
    """test_x[2] -> test_x; a name without an id is returned as it is."""
    if name.endswith("]") and "[" in name:
        return name[:name.index("[")]
    return name


def _extract_param_index(name):
    if name.endswith("]") and "[" in name:
        try:
            return _int(name[name.rindex("[") + 1:-1])
        except ValueError:
            return None
    return None


def _is_param_call(node):
    if not isinstance(node, _ast.Call):
        return False
    callee = node.func
    if isinstance(callee, _ast.Name):
        return callee.id == "param"
    return (isinstance(callee, _ast.Attribute) and callee.attr == "param"
            and isinstance(callee.value, _ast.Name)
            and callee.value.id in _MARK_MODULES)


def _literal_eval_node(node):
    """The value a parameter-set literal stands for, or None."""
    if _is_param_call(node):
        values = [_literal_eval_node(arg) for arg in node.args]
        return values[0] if len(values) == 1 else _tuple(values)
    if isinstance(node, _ast.List):
        return [_literal_eval_node(element) for element in node.elts]
    if isinstance(node, _ast.Tuple):
        return _tuple(_literal_eval_node(element) for element in node.elts)
    try:
        return _literal_value(node)
    except Exception:
        return None


def _parametrize_names(decorator):
    """The argument names of a parametrize call, or None when the decorator
    is no such call."""
    if not isinstance(decorator, _ast.Call):
        return None
    callee = decorator.func
    if not (isinstance(callee, _ast.Attribute)
            and callee.attr == "parametrize"):
        return None
    if len(decorator.args) < 2:
        return None
    first = decorator.args[0]
    if not (isinstance(first, _ast.Constant) and isinstance(first.value, str)):
        return None
    return [part.strip() for part in first.value.split(",") if part.strip()]


def _extract_parametrize_info(decorator):
    """(names, value sets) of a parametrize call, or None."""
    names = _parametrize_names(decorator)
    if names is None:
        return None
    values = _literal_eval_node(decorator.args[1])
    if not isinstance(values, (list, tuple)):
        return None
    return (names, values)


def _parametrize_value_set(decorator, index):
    """(names, the value set at `index`) of a parametrize call, or None. A
    list or tuple literal has only that element evaluated, as each test of a
    parametrised function wants its own; anything else is evaluated whole.
    An index outside the sets raises IndexError."""
    names = _parametrize_names(decorator)
    if names is None:
        return None
    sets = decorator.args[1]
    if isinstance(sets, (_ast.List, _ast.Tuple)):
        if index < 0 or index >= len(sets.elts):
            raise IndexError("Parameter index out of range")
        return (names, _literal_eval_node(sets.elts[index]))
    info = _extract_parametrize_info(decorator)
    if info is None:
        return None
    names, values = info
    if index < 0 or index >= len(values):
        raise IndexError("Parameter index out of range")
    return (names, values[index])
